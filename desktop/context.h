#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app_config.h"
#include "error.h"
#include "grants.h"
#include "permissions.h"

namespace pelmo_desktop {

// An icon as pixels: four bytes a pixel (red, green, blue, alpha), rows one
// after the other.
struct IconImage {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// How the context gets the program's default window icon from the system.
struct IconSource {
  // The system's large-icon width and height.
  std::function<std::pair<int, int>()> metrics;
  // The program's icon at that size, or the loader's error text.
  std::function<std::expected<IconImage, std::string>(std::uint32_t width, std::uint32_t height)> load;
};

// The size the default icon is loaded at: the system's, with 32 in place of
// a dimension it reports below 1.
std::pair<std::uint32_t, std::uint32_t> default_icon_size(std::pair<int, int> metrics);

// The default window icon, or none with the warning logged once.
std::optional<IconImage> default_window_icon(const IconSource& source);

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
  std::optional<IconImage> default_window_icon;
  std::optional<std::vector<std::uint8_t>> app_icon;  // none
  PackageIdentity package;
  std::unique_ptr<PermissionAuthority> permissions;
};

// Builds the context from the built-in files, in order: settings, icon,
// package identity, manifests, grants, authority. A value that does not parse
// is a fatal error: nothing is returned but the error, never a part-built record.
pelmo_core::Result<AppContext> generated_context(const IconSource& icons);

}  // namespace pelmo_desktop
