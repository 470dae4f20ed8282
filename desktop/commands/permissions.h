#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelmo_desktop {

// One permission: the commands it admits and those it refuses, by their names
// within its manifest's module ("title" of the window module).
struct CommandPermission {
  std::string identifier;  // "allow-fetch-cert"
  std::vector<std::string> allowed;
  std::vector<std::string> denied;
  std::optional<std::string> description;
};

// The permissions of the shell's own commands or of one module of the window
// layer. Read-only once the context exists.
struct PermissionManifest {
  // Empty for the shell's own commands, which go by their bare names; else
  // the module whose commands are called "plugin:{module}|{command}".
  std::string module;
  // References to permissions or sets, as a grant names them.
  std::vector<std::string> default_set;
  std::map<std::string, CommandPermission> permissions;      // by identifier
  std::map<std::string, std::vector<std::string>> sets;      // named permission sets

  // The permission of exactly this identifier (case-sensitive), or nullptr.
  const CommandPermission* find(std::string_view identifier) const;
  // A command of this manifest by the name pages call it.
  std::string command_name(std::string_view local) const;
};

// Manifests by key, in ascending byte order of key.
using ManifestTable = std::map<std::string, PermissionManifest>;

// The key of the shell's own manifest. A permission reference without ":"
// refers to it.
inline constexpr std::string_view app_manifest_key = "__app__";

// "allow-" or "deny-" and the command name with hyphens for underscores.
std::string permission_identifier(std::string_view verb, std::string_view command);

// A manifest from its file: {"commands": [...], "default": [...]} and, for a
// module, "module". Each command gets its allow- and its deny- permission.
pelmo_core::Result<PermissionManifest> parse_manifest(std::string_view manifest_json);

// The shell's manifest under app_manifest_key, and the layer's manifests from
// a file that maps their keys to manifests.
pelmo_core::Result<ManifestTable> parse_manifests(std::string_view app_json, std::string_view framework_json);

// What a list of permission references comes to: full command names, each
// once, in the order the references name them.
struct ResolvedCommands {
  std::vector<std::string> allowed;
  std::vector<std::string> denied;
};

// Resolves references of the forms "allow-connect" (the shell's manifest),
// "core:window:allow-title" (a manifest's permission), "core:app:default" and
// "core:default" (a manifest's default set), or a named set. Fails with
// "permission {} not found" for a reference that names nothing.
std::expected<ResolvedCommands, std::string> resolve_permissions(const ManifestTable& manifests,
                                                                 const std::vector<std::string>& references);

}  // namespace pelmo_desktop
