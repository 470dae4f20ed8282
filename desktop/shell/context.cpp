/*
 * Turns the built-in configuration, manifests and capability texts into the record the application
 * is built from. generated_context parses the settings first, because the package identity is
 * derived from them, then takes the permission tables from built_in_permissions and moves the
 * parts into one AppContext. The first parse that fails ends the work with its error.
 */
#include "shell/context.h"

#include <utility>

#include "window/scripts.h"

namespace pelmo_desktop {

pelmo_core::Result<BuiltInPermissions> built_in_permissions() {
  auto manifests = parse_manifests(app_files::app_manifest(), app_files::framework_manifests());
  if (!manifests) return pelmo_core::fail(manifests.error());
  std::vector<Capability> capabilities;
  for (auto text : app_files::capabilities()) {
    auto capability = parse_capability(text);
    // One capability that does not parse refuses the whole set, so no table is built from a part
    // of them.
    if (!capability) return pelmo_core::fail(capability.error());
    capabilities.push_back(std::move(*capability));
  }
  // Reads the manifests in place; they may be moved out only after this call.
  auto grants = build_grant_table(*manifests, capabilities);
  if (!grants) return pelmo_core::fail(grants.error());
  return BuiltInPermissions{std::move(*manifests), std::move(*grants)};
}

pelmo_core::Result<AppContext> generated_context(PageTable pages, window::IconSize reported,
                                                 std::span<const unsigned char> icon) {
  auto settings = parse_app_settings(app_files::config());
  if (!settings) return pelmo_core::fail(settings.error());
  auto window_icon = window::default_window_icon(icon, window::window_icon_size(reported));
  auto package = package_identity(*settings);
  if (!package) return pelmo_core::fail(package.error());
  auto permissions = built_in_permissions();
  if (!permissions) return pelmo_core::fail(permissions.error());
  // The context stores views of the scripts, so the texts must outlive it.
  const auto& scripts = window::global_scripts();
  return AppContext{
      .settings = std::move(*settings),
      .page_table = std::move(pages),
      .default_window_icon = std::move(window_icon),
      .app_icon = std::nullopt,
      .package = std::move(*package),
      .permissions = std::make_unique<PermissionAuthority>(std::move(permissions->manifests),
                                                           std::move(permissions->grants)),
      .global_scripts = std::vector<std::string_view>(scripts.begin(), scripts.end()),
  };
}

}  // namespace pelmo_desktop
