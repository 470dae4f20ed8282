#include "tools/launch_kit.h"

#include <fmt/format.h>

namespace pelmo_desktop::tools {

std::expected<LaunchKit, std::string> read_launch_kit(std::string_view body) {
  auto kit = pelmo_core::json::read<LaunchKit>(body);
  if (!kit) return std::unexpected(fmt::format("json: {}", kit.error().to_string()));
  return std::move(*kit);
}

}  // namespace pelmo_desktop::tools
