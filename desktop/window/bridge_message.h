#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace pelmo_desktop::window {

// One call as the relay hands it over, before the window's labels are added.
struct BridgeMessage {
  std::string command;
  std::string args_json;  // compact JSON object
  std::string url;        // the calling frame's address, as the relay read it
  bool top_frame = true;
};

// Reads the relay's message: a JSON object {"cmd": text, "args": object,
// "url": text, "top": bool}. Anything else is refused with a plain text.
std::expected<BridgeMessage, std::string> parse_bridge_message(std::string_view text);

}  // namespace pelmo_desktop::window
