#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "common/semver.h"
#include "json/value.h"
#include "common/url.h"

namespace pelmo_desktop {

// Where a configured window's first page comes from.
struct WindowUrl {
  enum class Kind { External, App, Custom };
  Kind kind = Kind::App;
  Url url;           // External (http, https) and Custom (any other scheme)
  std::string path;  // App: a built-in page's path, such as "index.html"
};

// One configured window. Sizes are logical pixels; an absent limit is none.
// Every field the configuration leaves out keeps the layer's default below.
struct WindowSettings {
  std::string label;
  WindowUrl url;
  std::string title;
  double width = 800.0;
  double height = 600.0;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<double> x;
  std::optional<double> y;
  bool create = true;  // made when the application starts
  bool drag_drop = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focus = true;
  bool visible = true;
  bool decorations = true;
  bool shadow = true;
  bool center = false;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool incognito = false;
  bool zoom_hotkeys = false;
  bool devtools = false;
  std::optional<std::string> user_agent;
};

// No content-security policy anywhere: the built-in pages are served as they are.
struct SecuritySettings {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
  bool asset_protocol = false;  // reading local files from pages
  std::vector<std::string> capabilities;  // the grants come from the capability files instead
};

// Read by the installer bundle only.
struct BundleSettings {
  std::vector<std::string> icons;  // relative to the configuration folder
  std::string ios_minimum_system_version;
};

// The application's configuration, fixed when the program is built.
struct AppSettings {
  std::string product_name;
  std::string version;
  std::string identifier;  // reverse-domain application id
  std::vector<WindowSettings> windows;
  SecuritySettings security;
  bool tray_icon = false;
  bool global_api = false;  // the global API object goes into every page
  std::string frontend;     // folder of the built-in pages, relative to the configuration folder
  std::optional<std::string> dev_url;
  BundleSettings bundle;
  std::map<std::string, pelmo_core::json::Value> plugins;  // plugin name -> its settings
};

// What the updater plugin is built from (the "updater" plugin settings).
struct UpdaterSettings {
  std::vector<std::string> endpoints;  // https addresses of the update manifest
  std::string pubkey;                  // base64 text of a minisign public-key file
  std::string windows_install_mode;    // "passive"
};

struct PackageIdentity {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// The configuration from the text of app.json. Fails on a text that does not
// fit, a window address that does not parse, or updater settings without an
// https endpoint.
pelmo_core::Result<AppSettings> parse_app_settings(std::string_view config_json);

// The updater's settings from the configuration's plugin settings.
std::expected<UpdaterSettings, std::string> updater_settings(const AppSettings& settings);

// The package identity of the configured product; fails when its version does not parse.
pelmo_core::Result<PackageIdentity> package_identity(const AppSettings& settings);

}  // namespace pelmo_desktop
