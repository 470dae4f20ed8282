#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "shell/app_config.h"
#include "shell/app_files.h"
#include "base/error.h"
#include "commands/grants.h"
#include "common/page_table.h"
#include "commands/permissions.h"
#include "window/icon.h"

namespace pelmo_desktop {

// The permission tables of the built-in files: the shell's manifest and the
// window layer's, and the grant table the static capabilities resolve to.
struct BuiltInPermissions {
  ManifestTable manifests;
  GrantTable grants;
};
pelmo_core::Result<BuiltInPermissions> built_in_permissions();

// The one record the window layer builds the application from. Moved, never
// copied; after the hand-over only the grant table inside `permissions` changes.
struct AppContext {
  AppSettings settings;
  PageTable page_table;  // as the caller handed it in
  std::optional<window::IconImage> default_window_icon;
  std::optional<std::vector<std::uint8_t>> app_icon;  // none
  PackageIdentity package;
  std::unique_ptr<PermissionAuthority> permissions;
  // The scripts of every document: core, dialog, process, updater.
  std::optional<std::vector<std::string_view>> global_scripts;
};

// Builds the context from the built-in files, in order: settings, page table,
// default window icon (at the system's large-icon size `reported`, 32 in a
// dimension below 1; a failure to load it is a warning and no icon), package
// identity, manifests, grants, authority, scripts. A value that does not
// parse is a fatal error: nothing is returned but the error, never a
// part-built record. Run it on the context thread (window::run_on_large_stack).
pelmo_core::Result<AppContext> generated_context(PageTable pages, window::IconSize reported = {32, 32},
                                                 std::span<const unsigned char> icon = app_files::icon());

}  // namespace pelmo_desktop
