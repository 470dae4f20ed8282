// plugin:path|*: operations on path texts (nothing is read or written).
#include <array>
#include <filesystem>

#include <glib.h>

#include <fmt/format.h>

#include "window/module_commands.h"

namespace pelmo_desktop::window {

namespace {

namespace fs = std::filesystem;
using pelmo_core::json::Value;

// Goes through JSON text, so the page receives a quoted string and not a path type.
CommandResult text_of(const fs::path& p) { return module::json(Value(p.string())); }

// Copies the list under `key`. A missing key or a value that is no list fails, and so does a list
// with one element that is not text, so callers never work on part of a list. An empty list passes
// and gives an empty vector.
std::expected<std::vector<std::string>, std::string> texts_arg(const Value& args, std::string_view key) {
  const pelmo_core::json::Array* list = args[key].as_array();
  if (!list) return std::unexpected(fmt::format("invalid args `{}`: a list of texts is required", key));
  std::vector<std::string> out;
  for (const Value& v : *list) {
    const std::string* s = v.as_string();
    if (!s) return std::unexpected(fmt::format("invalid args `{}`: a list of texts is required", key));
    out.push_back(*s);
  }
  return out;
}

// Lexically normal, without a trailing separator (but "/" stays "/").
fs::path tidy(const fs::path& p) {
  // Normalising works on the text alone and keeps a trailing separator, after which filename()
  // would be empty. "/a/./b/../c/" becomes "/a/c/" here and "/a/c" after the loop.
  fs::path n = p.lexically_normal();
  std::string s = n.string();
  while (s.size() > 1 && s.ends_with('/')) s.pop_back();
  // An empty path stays empty when normalised, so it is answered as ".", the current folder.
  return s.empty() ? fs::path(".") : fs::path(s);
}

CommandResult basename(ModuleCall& c) {
  auto path = module::text_arg(c.args, "path");
  if (!path) return std::unexpected(path.error());
  std::string name = tidy(*path).filename().string();
  // The suffix goes only if something is left before it: with ext ".txt", "a.txt" gives "a", while
  // a file named ".txt" keeps its name. It is compared as plain text, so ext "txt" turns "a.txt"
  // into "a.".
  if (const std::string* ext = c.args["ext"].as_string(); ext && !ext->empty() && name.ends_with(*ext) &&
                                                           name.size() > ext->size())
    name.resize(name.size() - ext->size());
  return module::json(Value(name));
}

CommandResult dirname(ModuleCall& c) {
  auto path = module::text_arg(c.args, "path");
  if (!path) return std::unexpected(path.error());
  fs::path p = tidy(*path);
  // A single name such as "a" has no parent path. The root needs the second test, because
  // parent_path() of "/" is "/" again. "/a" passes both and gives "/".
  if (!p.has_parent_path() || p == p.root_path()) return std::unexpected(std::string("the path has no parent"));
  return text_of(p.parent_path());
}

CommandResult extname(ModuleCall& c) {
  auto path = module::text_arg(c.args, "path");
  if (!path) return std::unexpected(path.error());
  std::string ext = tidy(*path).extension().string();
  // extension() includes the dot, so anything shorter than two characters holds no text after it:
  // "a." gives just "." and ".profile" gives nothing. "a.tar.gz" gives ".gz", answered as "gz".
  if (ext.size() < 2) return std::unexpected(std::string("the path has no extension"));
  return module::json(Value(ext.substr(1)));
}

CommandResult is_absolute(ModuleCall& c) {
  auto path = module::text_arg(c.args, "path");
  if (!path) return std::unexpected(path.error());
  return module::json(Value(fs::path(*path).is_absolute()));
}

CommandResult join(ModuleCall& c) {
  auto parts = texts_arg(c.args, "paths");
  if (!parts) return std::unexpected(parts.error());
  fs::path p;
  // An absolute part replaces all that came before it, so "a", "/b", "c" give "/b/c". An empty
  // list leaves the path empty, and tidy makes that ".".
  for (const std::string& part : *parts) p /= part;
  return text_of(tidy(p));
}

CommandResult normalize(ModuleCall& c) {
  auto path = module::text_arg(c.args, "path");
  if (!path) return std::unexpected(path.error());
  return text_of(tidy(*path));
}

CommandResult resolve(ModuleCall& c) {
  auto parts = texts_arg(c.args, "paths");
  if (!parts) return std::unexpected(parts.error());
  std::error_code error;
  // The overload with an error code reports a failure, such as a deleted working folder, as a
  // value and does not throw.
  fs::path p = fs::current_path(error);
  if (error) return std::unexpected(error.message());
  // Starting from "/work", the parts "a" and "../b" give "/work/b". An absolute part drops the
  // working folder, and an empty list answers with the folder itself.
  for (const std::string& part : *parts) p /= part;
  return text_of(tidy(p));
}

// The user's folders by name; "app_*" are Pelmo's own under them.
std::optional<fs::path> base_directory(std::string_view name) {
  struct Entry {
    std::string_view name;
    // Kept as a function, so GLib is asked only for the row that matches and only at the time of
    // the call.
    const char* (*folder)();
    std::string_view below;
  };
  static const std::array<Entry, 10> table = {{
      {"home", g_get_home_dir, ""},
      {"config", g_get_user_config_dir, ""},
      {"data", g_get_user_data_dir, ""},
      {"cache", g_get_user_cache_dir, ""},
      {"temp", g_get_tmp_dir, ""},
      {"runtime", g_get_user_runtime_dir, ""},
      {"app_config", g_get_user_config_dir, "Pelmo"},
      {"app_data", g_get_user_data_dir, "Pelmo"},
      {"app_cache", g_get_user_cache_dir, "Pelmo"},
      {"app_log", g_get_user_cache_dir, "Pelmo/logs"},
  }};
  // An empty `below` adds just a trailing separator, which the caller's tidy takes off again.
  for (const Entry& e : table)
    if (e.name == name) return fs::path(e.folder()) / e.below;
  // These need a table of their own, since GLib looks them up through one function by enum value
  // and may have no folder for them.
  struct Special {
    std::string_view name;
    GUserDirectory dir;
  };
  static const std::array<Special, 7> specials = {{{"desktop", G_USER_DIRECTORY_DESKTOP},
                                                   {"document", G_USER_DIRECTORY_DOCUMENTS},
                                                   {"download", G_USER_DIRECTORY_DOWNLOAD},
                                                   {"audio", G_USER_DIRECTORY_MUSIC},
                                                   {"picture", G_USER_DIRECTORY_PICTURES},
                                                   {"public", G_USER_DIRECTORY_PUBLIC_SHARE},
                                                   {"video", G_USER_DIRECTORY_VIDEOS}}};
  for (const Special& s : specials)
    if (s.name == name) {
      // GLib returns null where the user has no such folder set up. The caller then gets the same
      // empty result as for an unknown name.
      const char* dir = g_get_user_special_dir(s.dir);
      return dir ? std::optional(fs::path(dir)) : std::nullopt;
    }
  return std::nullopt;
}

// The optional `path` is placed below the named folder; without a text there, the answer is the
// folder itself.
CommandResult resolve_directory(ModuleCall& c) {
  auto name = module::text_arg(c.args, "directory");
  if (!name) return std::unexpected(name.error());
  std::optional<fs::path> base = base_directory(*name);
  if (!base) return std::unexpected(fmt::format("unknown base directory {}", *name));
  fs::path p = *base;
  if (const std::string* below = c.args["path"].as_string()) {
    // Normalising first moves any ".." that climbs out to the front, so looking at the first
    // element is enough: "a/../../b" becomes "../b" and is refused, "a/../b" becomes "b" and is
    // accepted. An absolute path must be refused too, as /= would replace the base with it.
    fs::path rel = fs::path(*below).lexically_normal();
    if (rel.is_absolute() || (!rel.empty() && *rel.begin() == ".."))
      return std::unexpected(fmt::format("the path {} leaves the base directory", *below));
    p /= rel;
  }
  return text_of(tidy(p));
}

// The size must match the rows: more rows do not compile, and fewer would leave empty entries at
// the end.
constexpr std::array<ModuleCommand, 8> path_commands = {{
    {"plugin:path|basename", basename},
    {"plugin:path|dirname", dirname},
    {"plugin:path|extname", extname},
    {"plugin:path|is_absolute", is_absolute},
    {"plugin:path|join", join},
    {"plugin:path|normalize", normalize},
    {"plugin:path|resolve", resolve},
    {"plugin:path|resolve_directory", resolve_directory},
}};

}  // namespace

// The span points into a table with static storage, so it stays valid for the whole run.
std::span<const ModuleCommand> path_module() { return path_commands; }

}  // namespace pelmo_desktop::window
