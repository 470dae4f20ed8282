/*
 * Parses the redemption's answer into plain text fields, then moves them into a LaunchKit.
 */
#include "tools/launch_kit.h"

#include <fmt/format.h>

namespace pelmo_desktop::tools {

std::expected<LaunchKit, std::string> read_launch_kit(std::string_view body) {
  auto read = pelmo_core::json::read<detail::LaunchKitText>(body);
  if (!read) return std::unexpected(fmt::format("json: {}", read.error().to_string()));
  // Filled by position: the order here must stay that of LaunchKit's own fields.
  LaunchKit kit{std::move(read->name),   std::move(read->address),  std::move(read->purpose),
                std::move(read->access), std::move(read->username), std::nullopt};
  if (read->password) kit.password.emplace(std::move(*read->password));
  return kit;
}

}  // namespace pelmo_desktop::tools
