#include "context.h"

#include <utility>

#include "app_files.h"

namespace pelmo_desktop {

pelmo_core::Result<BuiltInPermissions> built_in_permissions() {
  auto manifests = parse_manifests(app_files::app_manifest(), app_files::framework_manifests());
  if (!manifests) return pelmo_core::fail(manifests.error());
  std::vector<Capability> capabilities;
  for (auto text : app_files::capabilities()) {
    auto capability = parse_capability(text);
    if (!capability) return pelmo_core::fail(capability.error());
    capabilities.push_back(std::move(*capability));
  }
  auto grants = build_grant_table(*manifests, capabilities);
  if (!grants) return pelmo_core::fail(grants.error());
  return BuiltInPermissions{std::move(*manifests), std::move(*grants)};
}

}  // namespace pelmo_desktop
