/*
 * Turns the relay's JSON text into a BridgeMessage, or refuses it with one fixed text.
 */
#include "window/bridge_message.h"

#include "json/reader.h"
#include "json/writer.h"

namespace pelmo_desktop::window {

std::expected<BridgeMessage, std::string> parse_bridge_message(std::string_view text) {
  auto value = pelmo_core::json::parse(text);
  if (!value) return std::unexpected("invalid bridge message");
  const std::string* cmd = (*value)["cmd"].as_string();
  const pelmo_core::json::Value& args = (*value)["args"];
  const std::string* url = (*value)["url"].as_string();
  std::optional<bool> top = (*value)["top"].as_bool();
  // `args` must be present but may have any type, so null or 5 passes, while cmd, url and top must
  // have theirs.
  if (!cmd || !value->find("args") || !url || !top) return std::unexpected("invalid bridge message");
  return BridgeMessage{*cmd, pelmo_core::json::to_string(args), *url, *top};
}

}  // namespace pelmo_desktop::window
