#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace pelmo_desktop::window {

// One call as the relay hands it over, before the window's labels are added.
struct BridgeMessage {
  std::string command;
  std::string args_json;  // compact JSON, as the page gave it (an object, or any other value)
  std::string url;        // the calling frame's address, as the relay read it
  bool top_frame = true;
};

// Reads the relay's message: a JSON object {"cmd": text, "args": any JSON
// value, "url": text, "top": bool}. Anything else is refused with a plain text.
std::expected<BridgeMessage, std::string> parse_bridge_message(std::string_view text);

}  // namespace pelmo_desktop::window
