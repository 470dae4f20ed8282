/*
 * Reads the application's JSON configuration into AppSettings. The Record tables tell the JSON
 * layer which keys to read into which fields; AppFile and WindowFile are the shapes as written,
 * with window addresses still as text. parse_app_settings converts those addresses, copies the
 * plugin sections over as raw JSON and then runs updater_settings on the result, so a
 * configuration whose updater settings fail that check does not load. package_identity afterwards
 * needs the version to be a semantic version.
 */
#include "shell/app_config.h"

#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "json/bind.h"
#include "json/reader.h"

namespace pelmo_desktop {
namespace {

namespace json = pelmo_core::json;

// A window as app.json writes it; the address is a text until it is parsed.
struct WindowFile {
  WindowSettings settings;
  std::string url;
};

// Holds the parsed file only until parse_app_settings has moved its parts out. The plugins have no
// field here; they are taken from the parsed document.
struct AppFile {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowFile> windows;
  SecuritySettings security;
  bool tray_icon = false;
  bool global_api = false;
  std::string frontend;
  std::optional<std::string> dev_url;
  BundleSettings bundle;
};

struct UpdaterWindows {
  std::string install_mode;
};

}  // namespace
}  // namespace pelmo_desktop

namespace pelmo_core::json {

// Only the label must be present. The address has no entry, because it is read as text by
// WindowFile and stored after parsing.
template <>
struct Record<pelmo_desktop::WindowSettings> {
  using W = pelmo_desktop::WindowSettings;
  static constexpr std::string_view name = "WindowSettings";
  static constexpr auto fields = std::tuple{
      required("label", &W::label),
      optional("title", &W::title),
      optional("width", &W::width),
      optional("height", &W::height),
      optional("min_width", &W::min_width),
      optional("min_height", &W::min_height),
      optional("max_width", &W::max_width),
      optional("max_height", &W::max_height),
      optional("x", &W::x),
      optional("y", &W::y),
      optional("create", &W::create),
      optional("drag_drop", &W::drag_drop),
      optional("resizable", &W::resizable),
      optional("maximizable", &W::maximizable),
      optional("minimizable", &W::minimizable),
      optional("closable", &W::closable),
      optional("focus", &W::focus),
      optional("visible", &W::visible),
      optional("decorations", &W::decorations),
      optional("shadow", &W::shadow),
      optional("center", &W::center),
      optional("fullscreen", &W::fullscreen),
      optional("maximized", &W::maximized),
      optional("always_on_top", &W::always_on_top),
      optional("always_on_bottom", &W::always_on_bottom),
      optional("visible_on_all_workspaces", &W::visible_on_all_workspaces),
      optional("content_protected", &W::content_protected),
      optional("skip_taskbar", &W::skip_taskbar),
      optional("incognito", &W::incognito),
      optional("zoom_hotkeys", &W::zoom_hotkeys),
      optional("devtools", &W::devtools),
      optional("user_agent", &W::user_agent)};
};

template <>
struct Record<pelmo_desktop::WindowFile> {
  using W = pelmo_desktop::WindowFile;
  static constexpr std::string_view name = "WindowFile";
  // flatten reads the settings from the same JSON object as url, so a window is written as one
  // flat object.
  static constexpr auto fields = std::tuple{required("url", &W::url), flatten(&W::settings)};
};

template <>
struct Record<pelmo_desktop::SecuritySettings> {
  using S = pelmo_desktop::SecuritySettings;
  static constexpr std::string_view name = "SecuritySettings";
  static constexpr auto fields = std::tuple{
      optional("csp", &S::csp), optional("dev_csp", &S::dev_csp),
      optional("freeze_prototype", &S::freeze_prototype), optional("asset_protocol", &S::asset_protocol),
      optional("capabilities", &S::capabilities)};
};

template <>
struct Record<pelmo_desktop::BundleSettings> {
  using B = pelmo_desktop::BundleSettings;
  static constexpr std::string_view name = "BundleSettings";
  static constexpr auto fields = std::tuple{
      optional("icons", &B::icons), optional("ios_minimum_system_version", &B::ios_minimum_system_version)};
};

template <>
struct Record<pelmo_desktop::AppFile> {
  using A = pelmo_desktop::AppFile;
  static constexpr std::string_view name = "AppSettings";
  static constexpr auto fields = std::tuple{
      required("product_name", &A::product_name),
      required("version", &A::version),
      required("identifier", &A::identifier),
      required("windows", &A::windows),
      optional("security", &A::security),
      optional("tray_icon", &A::tray_icon),
      optional("global_api", &A::global_api),
      required("frontend", &A::frontend),
      optional("dev_url", &A::dev_url),
      optional("bundle", &A::bundle)};
};

template <>
struct Record<pelmo_desktop::UpdaterWindows> {
  using W = pelmo_desktop::UpdaterWindows;
  static constexpr std::string_view name = "UpdaterWindows";
  static constexpr auto fields = std::tuple{required("installMode", &W::install_mode)};
};

// windows_install_mode is not bound here; updater_settings fills it from the nested windows
// object.
template <>
struct Record<pelmo_desktop::UpdaterSettings> {
  using U = pelmo_desktop::UpdaterSettings;
  static constexpr std::string_view name = "UpdaterSettings";
  static constexpr auto fields = std::tuple{required("endpoints", &U::endpoints), required("pubkey", &U::pubkey)};
};

}  // namespace pelmo_core::json

namespace pelmo_desktop {
namespace {

// An http or https address is external, any other absolute address is of a
// custom scheme, and a relative one names a built-in page.
std::expected<WindowUrl, std::string> window_url(const std::string& text) {
  WindowUrl out;
  auto url = parse_url(text);
  if (!url) {
    // The error text of parse_url is what marks a relative address, so rewording it there would
    // make built-in pages fail. For example, index.html becomes kind App with that path, while an
    // empty text or a bad port is an error.
    if (url.error() != "relative URL without a base" || text.empty()) return std::unexpected(url.error());
    out.kind = WindowUrl::Kind::App;
    out.path = text;
    return out;
  }
  out.kind = url->scheme == "http" || url->scheme == "https" ? WindowUrl::Kind::External : WindowUrl::Kind::Custom;
  out.url = std::move(*url);
  return out;
}

}  // namespace

// Reads the raw updater section and checks it, failing at the first thing wrong.
// parse_app_settings uses it as a check; the start-up code calls it again for the values.
std::expected<UpdaterSettings, std::string> updater_settings(const AppSettings& settings) {
  const auto it = settings.plugins.find("updater");
  if (it == settings.plugins.end()) return std::unexpected("no updater settings");
  auto read = json::from_value<UpdaterSettings>(it->second);
  if (!read) return std::unexpected(read.error().to_string());
  // Read from the section itself, as the record above covers endpoints and pubkey alone; a missing
  // install mode fails the whole section.
  auto windows = json::from_value<UpdaterWindows>(it->second["windows"]);
  if (!windows) return std::unexpected("windows: " + windows.error().to_string());
  read->windows_install_mode = std::move(windows->install_mode);
  if (read->endpoints.empty()) return std::unexpected("no updater endpoint");
  // One bad endpoint rejects the list: every address must parse and be https, and the error names
  // the first that does not.
  for (const auto& endpoint : read->endpoints) {
    auto url = parse_url(endpoint);
    if (!url) return std::unexpected(fmt::format("updater endpoint {}: {}", endpoint, url.error()));
    if (url->scheme != "https") return std::unexpected(fmt::format("updater endpoint {} is not https", endpoint));
  }
  if (read->pubkey.empty()) return std::unexpected("no updater public key");
  return std::move(*read);
}

pelmo_core::Result<AppSettings> parse_app_settings(std::string_view config_json) {
  auto doc = json::parse(config_json);
  if (!doc) return pelmo_core::fail(doc.error().to_error().context("application configuration"));
  auto file = json::from_value<AppFile>(*doc);
  if (!file) return pelmo_core::fail(file.error().to_error().context("application configuration"));

  AppSettings out;
  out.product_name = std::move(file->product_name);
  out.version = std::move(file->version);
  out.identifier = std::move(file->identifier);
  // Windows keep their order from the file, and the first is the one the program opens as its main
  // window.
  for (auto& window : file->windows) {
    auto url = window_url(window.url);
    if (!url)
      return pelmo_core::fail(fmt::format("window {}: address {}: {}", window.settings.label, window.url, url.error()));
    window.settings.url = std::move(*url);
    out.windows.push_back(std::move(window.settings));
  }
  out.security = std::move(file->security);
  out.tray_icon = file->tray_icon;
  out.global_api = file->global_api;
  out.frontend = std::move(file->frontend);
  out.dev_url = std::move(file->dev_url);
  out.bundle = std::move(file->bundle);
  // A plugins value that is missing or not an object leaves the map empty, and the updater check
  // below then fails with "no updater settings". Should a key appear twice among the members, the
  // later value wins.
  if (const auto* plugins = (*doc)["plugins"].as_object()) {
    for (const auto& member : *plugins) out.plugins.insert_or_assign(member.key, member.value);
  }
  // Run last, as it looks into the plugins filled above; the values read are dropped, only the
  // verdict counts.
  if (auto updater = updater_settings(out); !updater) return pelmo_core::fail("updater settings: " + updater.error());
  return out;
}

// Fails when the version does not parse. The start-up code parses the same text again and takes
// the result as given, which rests on this check.
pelmo_core::Result<PackageIdentity> package_identity(const AppSettings& settings) {
  auto version = parse_semver(settings.version);
  if (!version) return pelmo_core::fail(fmt::format("package version {}: {}", settings.version, version.error()));
  return PackageIdentity{
      .name = settings.product_name,
      .version = std::move(*version),
      .authors = "",
      .description = "The Pelmo desktop application: a window on the local daemon's API.",
      .package_name = "pelmo-desktop",
  };
}

}  // namespace pelmo_desktop
