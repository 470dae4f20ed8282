#pragma once

#include "error.h"
#include "grants.h"
#include "permissions.h"

namespace pelmo_desktop {

// The permission tables of the built-in files: the shell's manifest and the
// window layer's, and the grant table the static capabilities resolve to.
struct BuiltInPermissions {
  ManifestTable manifests;
  GrantTable grants;
};
pelmo_core::Result<BuiltInPermissions> built_in_permissions();

}  // namespace pelmo_desktop
