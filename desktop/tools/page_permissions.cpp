/*
 * Gives server pages the right to call the shell's launch commands, once per origin.
 * grant_server_page passes an address to the process-wide GrantedOrigins, which reduces it to its
 * origin, builds a capability and offers it to the authority. require_own_page is separate and
 * refuses callers that are not the shell's own pages.
 */
#include "tools/page_permissions.h"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "base/log.h"
#include "tools/tools_log.h"
#include "common/url.h"
#include "window/address.h"

namespace pelmo_desktop::tools {

Capability server_page_capability(std::size_t n, std::string_view origin) {
  return Capability{
      .identifier = fmt::format("server-page-{}", n),
      .description = "",
      .local = true,
      .windows = {"main"},
      .webviews = {},
      .remote_urls = {fmt::format("{}/*", origin)},
      .permissions = {"allow-tools-info", "allow-launch-device", "allow-open-web", "allow-open-tools-window"},
  };
}

void GrantedOrigins::grant(std::string_view address, const AddCapability& add) {
  auto url = parse_url(address);
  if (!url || !url->has_host()) return;
  const std::string origin = url->origin();

  std::lock_guard hold(lock_);
  if (std::find(origins_.begin(), origins_.end(), origin) != origins_.end()) return;
  // The count before this entry is its number, so accepted origins get 0, 1, 2 in turn. The lock
  // is held during `add`, which must not call back into this list: the mutex is not recursive.
  if (auto added = add(server_page_capability(origins_.size(), origin)); !added) {
    logger().error("granting {}: {}", origin, added.error());
    return;
  }
  logger().info("the page at {} may open devices", origin);
  origins_.push_back(origin);
}

std::vector<std::string> GrantedOrigins::origins() const {
  std::lock_guard hold(lock_);
  return origins_;
}

GrantedOrigins& granted_origins() {
  static GrantedOrigins list;
  return list;
}

void grant_server_page(PermissionAuthority& authority, std::string_view address) {
  granted_origins().grant(address, [&](const Capability& c) { return authority.add_capability(c); });
}

std::expected<void, std::string> require_own_page(const window::Caller& caller) {
  if (window::is_own_page(caller.url)) return {};
  return std::unexpected("This can only be changed in the app's own settings window.");
}

}  // namespace pelmo_desktop::tools
