/*
 * Checks the configuration built into the desktop program, and how the parsers around it treat
 * values they cannot accept. The text from app_files::config() goes through parse_app_settings,
 * and the settings it returns feed updater_settings and package_identity. Bad inputs are made by
 * replacing one piece of that same text, so the tests depend on its exact spelling and spacing as
 * well as on its values. A deliberate change to the configuration usually has to be made here too.
 */
#include "shell/app_config.h"

#include <gtest/gtest.h>

#include <string>

#include "shell/app_files.h"

namespace pelmo_desktop {
namespace {

// Parses the text anew on each call, so a test may change the settings it gets, as the one with
// version 0.3 does, without affecting another.
AppSettings built_in_settings() {
  auto settings = parse_app_settings(app_files::config());
  EXPECT_TRUE(settings) << (settings ? "" : settings.error().to_string());
  return std::move(*settings);
}

TEST(AppConfig, TheBuiltInConfiguration) {
  const AppSettings settings = built_in_settings();
  EXPECT_EQ(settings.product_name, "Pelmo");
  EXPECT_EQ(settings.version, "0.3.0");
  EXPECT_EQ(settings.identifier, "org.pelmo.Pelmo");
  EXPECT_TRUE(settings.global_api);
  EXPECT_FALSE(settings.tray_icon);
  EXPECT_EQ(settings.frontend, "../ui-shell");
  EXPECT_FALSE(settings.dev_url);
  EXPECT_FALSE(settings.security.csp);
  EXPECT_FALSE(settings.security.dev_csp);
  EXPECT_FALSE(settings.security.freeze_prototype);
  EXPECT_FALSE(settings.security.asset_protocol);
  EXPECT_TRUE(settings.security.capabilities.empty());
  EXPECT_EQ(settings.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                             "icons/128x128@2x.png", "icons/icon.icns",
                                                             "icons/icon.ico"}));
  EXPECT_EQ(settings.bundle.ios_minimum_system_version, "15.0");

  ASSERT_EQ(settings.windows.size(), 1u);
  const WindowSettings& main = settings.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.title, "Pelmo");
  EXPECT_EQ(main.url.kind, WindowUrl::Kind::External);
  EXPECT_EQ(main.url.url.text(), "http://127.0.0.1:4178/");
  EXPECT_EQ(main.width, 1240.0);
  EXPECT_EQ(main.height, 820.0);
  EXPECT_EQ(main.min_width, 800.0);
  EXPECT_EQ(main.min_height, 500.0);
  EXPECT_FALSE(main.max_width);
  EXPECT_FALSE(main.max_height);
  EXPECT_FALSE(main.x);
  // The flags are joined into one condition, so a failure says that one of them is off but not
  // which. The same goes for the flags expected to be off below.
  EXPECT_TRUE(main.create && main.resizable && main.maximizable && main.minimizable && main.closable &&
              main.focus && main.visible && main.decorations && main.drag_drop);
  EXPECT_FALSE(main.center || main.fullscreen || main.maximized || main.always_on_top || main.always_on_bottom ||
               main.incognito || main.zoom_hotkeys || main.skip_taskbar || main.content_protected);
  EXPECT_FALSE(main.user_agent);

  ASSERT_EQ(settings.plugins.size(), 1u);
  auto updater = updater_settings(settings);
  ASSERT_TRUE(updater) << updater.error();
  ASSERT_EQ(updater->endpoints.size(), 1u);
  // The endpoint is kept as plain text in the settings, so it is parsed here to compare its scheme
  // and path separately.
  auto endpoint = parse_url(updater->endpoints[0]);
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->scheme, "https");
  EXPECT_EQ(endpoint->path, "/pelmo/latest.json");
  // Only the length of the key text is compared, not its content.
  EXPECT_EQ(updater->pubkey.size(), 152u);
  EXPECT_EQ(updater->windows_install_mode, "passive");
  // Exactly the three keys.
  const auto* object = settings.plugins.at("updater").as_object();
  ASSERT_TRUE(object);
  // The size together with the three positions fixes both the set of keys and their order.
  ASSERT_EQ(object->size(), 3u);
  EXPECT_EQ((*object)[0].key, "endpoints");
  EXPECT_EQ((*object)[1].key, "pubkey");
  EXPECT_EQ((*object)[2].key, "windows");
}

TEST(AppConfig, ThePackageIdentity) {
  auto package = package_identity(built_in_settings());
  ASSERT_TRUE(package) << package.error().to_string();
  EXPECT_EQ(package->name, "Pelmo");
  // The text "0.3.0" becomes three numbers, with empty pre-release and build lists.
  EXPECT_EQ(package->version, (SemVer{0, 3, 0, {}, {}}));
  EXPECT_EQ(package->authors, "");
  EXPECT_FALSE(package->description.empty());
  EXPECT_EQ(package->package_name, "pelmo-desktop");
}

// The built-in configuration with one text replaced.
std::string config_with(const std::string& from, const std::string& to) {
  // Works on a copy and replaces only the first occurrence. If `from` is not in the configuration
  // the expectation names it, and std::string::replace then throws because the position is out of
  // range.
  std::string text(app_files::config());
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

TEST(AppConfig, ValuesThatDoNotParseStopTheCreation) {
  struct Case {
    std::string config;
    std::string error;
  };
  const Case cases[] = {
      {config_with("\"http://127.0.0.1:4178/\"", "\"http://127.0.0.1:99999/\""),
       "window main: address http://127.0.0.1:99999/: invalid port number"},
      {config_with("\"http://127.0.0.1:4178/\"", "\"\""), "window main: address : relative URL without a base"},
      {config_with("\"endpoints\": [\"https://", "\"endpoints\": [\"http://"),
       "updater settings: updater endpoint http://"},
      {config_with("\"endpoints\": [", "\"endpoints\": [], \"x\": ["), "updater settings: no updater endpoint"},
      {config_with("\"width\": 1240.0", "\"width\": \"wide\""), "application configuration: invalid type: string"},
      {config_with("{", "{{"), "application configuration: key must be a string at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto settings = parse_app_settings(c.config);
    ASSERT_FALSE(settings) << c.error;
    // Compares only the beginning, since some messages go on with an address or further detail
    // from the parser.
    EXPECT_TRUE(settings.error().to_string().starts_with(c.error)) << settings.error().to_string();
  }

  // Other address forms: a built-in page's path, a custom scheme.
  auto app_page = parse_app_settings(config_with("\"http://127.0.0.1:4178/\"", "\"index.html\""));
  ASSERT_TRUE(app_page);
  // Text without a scheme is a path among the built-in pages, while an address with a scheme other
  // than the web's is Custom. The http address of the unchanged configuration is External.
  EXPECT_EQ(app_page->windows[0].url.kind, WindowUrl::Kind::App);
  EXPECT_EQ(app_page->windows[0].url.path, "index.html");
  auto custom = parse_app_settings(config_with("\"http://127.0.0.1:4178/\"", "\"pelmo://shell.invalid/\""));
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->windows[0].url.kind, WindowUrl::Kind::Custom);

  AppSettings settings = built_in_settings();
  // Set after parsing, so the refusal comes from package_identity itself.
  settings.version = "0.3";
  auto package = package_identity(settings);
  ASSERT_FALSE(package);
  EXPECT_EQ(package.error().to_string(), "package version 0.3: a version has three numbers: major.minor.patch");
}

TEST(AppConfig, SemanticVersions) {
  struct Good {
    const char* text;
    SemVer version;
  };
  // The pre-release part starts at the first hyphen, so "alpha-2" keeps its own. "0a" may start
  // with a zero because it is not purely a number, and "007" may because build identifiers have no
  // such rule.
  const Good good[] = {
      {"0.3.0", {0, 3, 0, {}, {}}},
      {"10.20.30", {10, 20, 30, {}, {}}},
      {"1.0.0-rc.1", {1, 0, 0, {"rc", "1"}, {}}},
      {"1.0.0-alpha-2.0a+build.007", {1, 0, 0, {"alpha-2", "0a"}, {"build", "007"}}},
      {"1.0.0+20130313144700", {1, 0, 0, {}, {"20130313144700"}}},
  };
  for (const auto& g : good) {
    auto v = parse_semver(g.text);
    ASSERT_TRUE(v) << g.text << ": " << v.error();
    EXPECT_EQ(*v, g.version) << g.text;
  }
  // "1.2.3-01" fails where "0a" passed, as a numeric pre-release identifier may not have a leading
  // zero. The last text has a major number too large for 64 bits.
  for (const char* bad : {"", "0.3", "0.3.0.1", "v0.3.0", "01.2.3", "1.02.3", "1.2.03", "1.2.3-", "1.2.3-01",
                          "1.2.3-a..b", "1.2.3+", "1.2.3+a_b", "1.2.x", "1.2.-3", " 1.2.3", "99999999999999999999.0.0"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

}  // namespace
}  // namespace pelmo_desktop
