/*
 * Reads permission manifests from JSON and expands permission references into the commands they
 * allow and deny. parse_manifests puts the shell's manifest and the window layer's into one table,
 * with manifest_from deriving an allow and a deny permission from each command name.
 * resolve_permissions then follows each reference through resolve_one, which recurses through sets
 * down to single permissions. Set entries are looked up only in that walk, so a manifest with an
 * entry that leads nowhere still parses.
 */
#include "commands/permissions.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "json/bind.h"
#include "json/reader.h"

namespace pelmo_desktop {
namespace {

// The manifest as written in JSON, before permissions are derived. The namespaces are closed after
// it because its Record specialisation belongs to pelmo_core::json.
struct ManifestFile {
  std::string module;
  std::vector<std::string> commands;
  std::vector<std::string> default_set;
  std::map<std::string, std::vector<std::string>> sets;
};

}  // namespace
}  // namespace pelmo_desktop

namespace pelmo_core::json {

// No key is required. The JSON key "default" maps to default_set, as the word itself is reserved
// in C++.
template <>
struct Record<pelmo_desktop::ManifestFile> {
  using M = pelmo_desktop::ManifestFile;
  static constexpr std::string_view name = "PermissionManifest";
  static constexpr auto fields = std::tuple{optional("module", &M::module), optional("commands", &M::commands),
                                            optional("default", &M::default_set), optional("sets", &M::sets)};
};

}  // namespace pelmo_core::json

namespace pelmo_desktop {
namespace {

namespace json = pelmo_core::json;

// Default sets and named sets may name each other; no real chain is deeper.
constexpr int kMaxSetDepth = 8;

// Keeps the first position of a name. Sets may overlap, and a repeated command would otherwise
// receive its grants twice.
void add_once(std::vector<std::string>& list, std::string name) {
  if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(std::move(name));
}

// Derives two permissions per command: "open_web" gives "allow-open-web", which allows it, and
// "deny-open-web", which denies it.
pelmo_core::Result<PermissionManifest> manifest_from(ManifestFile file) {
  PermissionManifest out;
  out.module = std::move(file.module);
  out.default_set = std::move(file.default_set);
  out.sets = std::move(file.sets);
  for (auto& command : file.commands) {
    if (command.empty()) return pelmo_core::fail("empty command name");
    for (std::string_view verb : {"allow", "deny"}) {
      CommandPermission p{permission_identifier(verb, command), {}, {}, std::nullopt};
      (verb == "allow" ? p.allowed : p.denied).push_back(command);
      // Copied before p is moved into the map, since the identifier serves as key and in the error
      // text.
      const auto id = p.identifier;
      // Also catches names that differ only in "_" and "-": "get_a" and "get-a" both come to
      // "allow-get-a".
      if (!out.permissions.emplace(id, std::move(p)).second)
        return pelmo_core::fail(fmt::format("permission {} given twice", id));
    }
  }
  return out;
}

// Splits "core:window:allow-title" into the manifest key "core:window" and
// "allow-title"; a reference without ":" belongs to the shell's manifest.
std::pair<std::string_view, std::string_view> split_reference(std::string_view reference) {
  // The last colon counts, because manifest keys may contain colons themselves.
  const auto colon = reference.rfind(':');
  if (colon == std::string_view::npos) return {app_manifest_key, reference};
  return {reference.substr(0, colon), reference.substr(colon + 1)};
}

// Resolves one reference by trying "default", then a named set, then a single permission, so a set
// hides a permission of the same name. On failure, out may already hold commands from earlier
// entries; resolve_permissions discards it then.
bool resolve_one(const ManifestTable& manifests, std::string_view reference, std::string_view within, int depth,
                 ResolvedCommands& out) {
  // Also ends sets that name each other in a circle. The top reference has depth 0, so depth 8 is
  // still resolved and depth 9 fails.
  if (depth > kMaxSetDepth) return false;
  auto [key, name] = split_reference(reference);
  // A set's entry without a prefix stays in the set's own manifest.
  if (reference.find(':') == std::string_view::npos && !within.empty()) key = within;
  const auto it = manifests.find(std::string(key));
  if (it == manifests.end()) return false;
  const PermissionManifest& manifest = it->second;
  // Stops at the first entry that fails. An empty set succeeds and adds nothing. The manifest's
  // key is passed on as the home of entries without a prefix.
  auto resolve_all = [&](const std::vector<std::string>& entries) {
    return std::all_of(entries.begin(), entries.end(), [&](const std::string& entry) {
      return resolve_one(manifests, entry, it->first, depth + 1, out);
    });
  };
  if (name == "default") return resolve_all(manifest.default_set);
  if (const auto set = manifest.sets.find(std::string(name)); set != manifest.sets.end())
    return resolve_all(set->second);
  const CommandPermission* permission = manifest.find(name);
  if (!permission) return false;
  // The table key only finds the manifest; the command's full name is built from the manifest's
  // module.
  for (const auto& command : permission->allowed) add_once(out.allowed, manifest.command_name(command));
  for (const auto& command : permission->denied) add_once(out.denied, manifest.command_name(command));
  return true;
}

}  // namespace

// The pointer refers into the permissions map and is valid only while that entry exists; null when
// there is none.
const CommandPermission* PermissionManifest::find(std::string_view identifier) const {
  const auto it = permissions.find(std::string(identifier));
  return it == permissions.end() ? nullptr : &it->second;
}

// Module "window" and command "title" give "plugin:window|title". Without a module the name stays
// plain, as for the shell's commands.
std::string PermissionManifest::command_name(std::string_view local) const {
  if (module.empty()) return std::string(local);
  return fmt::format("plugin:{}|{}", module, local);
}

std::string permission_identifier(std::string_view verb, std::string_view command) {
  std::string out = fmt::format("{}-{}", verb, command);
  // Starts behind the verb and its hyphen, so only the command part is changed: "set_title"
  // becomes "set-title".
  std::replace(out.begin() + static_cast<std::ptrdiff_t>(verb.size()) + 1, out.end(), '_', '-');
  return out;
}

pelmo_core::Result<PermissionManifest> parse_manifest(std::string_view manifest_json) {
  auto file = json::read<ManifestFile>(manifest_json);
  if (!file) return pelmo_core::fail(file.error().to_error());
  return manifest_from(std::move(*file));
}

// Any failure discards the whole table, and the error's context tells which source or key it came
// from.
pelmo_core::Result<ManifestTable> parse_manifests(std::string_view app_json, std::string_view framework_json) {
  ManifestTable table;
  auto app = parse_manifest(app_json);
  if (!app) return pelmo_core::fail(app.error().context("the shell's permissions"));
  // A module would give the shell's commands the "plugin:" form and so change the names they are
  // admitted under.
  if (!app->module.empty()) return pelmo_core::fail("the shell's permissions: its commands belong to no module");
  table.emplace(app_manifest_key, std::move(*app));

  auto files = json::read<std::map<std::string, ManifestFile>>(framework_json);
  if (!files) return pelmo_core::fail(files.error().to_error().context("the window layer's permissions"));
  for (auto& [key, file] : *files) {
    auto manifest = manifest_from(std::move(file));
    if (!manifest) return pelmo_core::fail(manifest.error().context(key));
    // Without this check, emplace would keep the shell's manifest and silently drop the other one.
    if (key == app_manifest_key) return pelmo_core::fail(fmt::format("manifest key {} is the shell's", key));
    table.emplace(key, std::move(*manifest));
  }
  return table;
}

// Starts with no surrounding manifest, so a bare reference means the shell's. The error names the
// reference as listed, even when a nested set entry caused the failure. No references give an
// empty result, not an error.
std::expected<ResolvedCommands, std::string> resolve_permissions(const ManifestTable& manifests,
                                                                 const std::vector<std::string>& references) {
  ResolvedCommands out;
  for (const auto& reference : references) {
    if (!resolve_one(manifests, reference, {}, 0, out))
      return std::unexpected(fmt::format("permission {} not found", reference));
  }
  return out;
}

}  // namespace pelmo_desktop
