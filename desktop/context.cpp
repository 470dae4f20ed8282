/*
 * Builds the application context from the files built into the program. Settings come first
 * because the package identity is derived from them; the permission tables are parsed separately
 * and end up inside one PermissionAuthority. A step that fails returns its error at once, except
 * the icon, which is allowed to be missing.
 */
#include "context.h"

#include <utility>

#include <spdlog/logger.h>

#include "app_files.h"
#include "log.h"

namespace pelmo_desktop {

std::pair<std::uint32_t, std::uint32_t> default_icon_size(std::pair<int, int> metrics) {
  // Each dimension is corrected on its own: metrics of 0 and 48 give 32 by 48.
  auto fix = [](int n) { return n < 1 ? 32u : static_cast<std::uint32_t>(n); };
  return {fix(metrics.first), fix(metrics.second)};
}

std::optional<IconImage> default_window_icon(const IconSource& source) {
  const auto [width, height] = default_icon_size(source.metrics());
  auto icon = source.load(width, height);
  // A failed load is only logged, so the context is still built, with no default icon.
  if (!icon) {
    pelmo_core::log::get("pelmo_desktop")
        .warn("failed to load the default window icon from the application icon resource: {}", icon.error());
    return std::nullopt;
  }
  return std::move(*icon);
}

pelmo_core::Result<BuiltInPermissions> built_in_permissions() {
  auto manifests = parse_manifests(app_files::app_manifest(), app_files::framework_manifests());
  if (!manifests) return pelmo_core::fail(manifests.error());
  std::vector<Capability> capabilities;
  for (auto text : app_files::capabilities()) {
    auto capability = parse_capability(text);
    if (!capability) return pelmo_core::fail(capability.error());
    capabilities.push_back(std::move(*capability));
  }
  // The grant table is resolved against the manifests, so it is built last, from capabilities that
  // have all been parsed.
  auto grants = build_grant_table(*manifests, capabilities);
  if (!grants) return pelmo_core::fail(grants.error());
  return BuiltInPermissions{std::move(*manifests), std::move(*grants)};
}

pelmo_core::Result<AppContext> generated_context(const IconSource& icons) {
  auto settings = parse_app_settings(app_files::config());
  if (!settings) return pelmo_core::fail(settings.error());
  auto icon = default_window_icon(icons);
  auto package = package_identity(*settings);
  if (!package) return pelmo_core::fail(package.error());
  auto permissions = built_in_permissions();
  if (!permissions) return pelmo_core::fail(permissions.error());
  return AppContext{
      .settings = std::move(*settings),
      .default_window_icon = std::move(icon),
      .app_icon = std::nullopt,
      .package = std::move(*package),
      .permissions = std::make_unique<PermissionAuthority>(std::move(permissions->manifests),
                                                           std::move(permissions->grants)),
  };
}

}  // namespace pelmo_desktop
