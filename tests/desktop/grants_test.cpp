/*
 * Checks which calls a page may make: PermissionAuthority decides from the window label, the
 * page's address and the command name, and refuses with a fixed text. Most tests build an
 * authority from the built-in permissions, some add capabilities at run time, and expect_calls
 * then plays calls against it. The pattern tests try the label and address matchers alone, and the
 * last test compares the grants with the commands that have handlers. Each test builds its own
 * authority because added capabilities stay in it. The exact counts follow the built-in manifests
 * and change whenever a command or grant is added.
 */
#include "commands/grants.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <set>
#include <string_view>
#include <string>
#include <vector>

#include "shell/context.h"
#include "tools/page_permissions.h"
#include "common/url.h"
#include "window/module_commands.h"

namespace pelmo_desktop {
namespace {

constexpr const char* kConnectPage = "pelmo://shell.invalid/index.html";
constexpr const char* kToolsPage = "pelmo://shell.invalid/tools.html";
// A page served over http, so to the static grants it is a remote page, even though it runs on the
// same machine. Its query carries a token, which must not become part of the granted origin.
constexpr const char* kLocalDaemon = "http://127.0.0.1:4178/?token=abc";

// The manifests are handed over together with the grants: a name that no manifest knows is refused
// as "not found", while a known one without a matching grant is "not allowed by ACL".
std::unique_ptr<PermissionAuthority> built_in_authority() {
  auto built = built_in_permissions();
  EXPECT_TRUE(built) << (built ? "" : built.error().to_string());
  return std::make_unique<PermissionAuthority>(std::move(built->manifests), std::move(built->grants));
}

// Counts grants, not commands: a command granted to both windows adds 2.
std::size_t grant_count(const GrantTable& table) {
  std::size_t n = 0;
  for (const auto& [command, grants] : table.allowed) n += grants.size();
  return n;
}

// The texts are bare pointers, so strings built at run time must outlive the list of cases.
struct CallCase {
  const char* window;
  const char* page;
  const char* command;
  const char* refusal;  // nullptr: admitted
};

void expect_calls(const PermissionAuthority& authority, const std::vector<CallCase>& cases) {
  for (const auto& c : cases) {
    const window::Caller caller{c.window, c.window, c.page, true};
    auto admitted = authority.admit(caller, c.command);
    const std::string where = std::string(c.window) + " " + c.page + " " + c.command;
    if (c.refusal) {
      // Fatal, because error() may not be read from an admitted result. It leaves only this
      // helper, so the remaining cases of the list are skipped while the calling test goes on.
      ASSERT_FALSE(admitted) << where;
      EXPECT_EQ(admitted.error(), c.refusal) << where;
    } else {
      EXPECT_TRUE(admitted) << where << ": " << (admitted ? "" : admitted.error());
    }
  }
}

TEST(Grants, StaticTableHoldsTheResolvedGrantsInByteOrder) {
  auto authority = built_in_authority();
  // This is a copy taken now; grants added to the authority later do not show in it.
  const GrantTable table = authority->grants();
  // The two totals fit the split counted below: 93 commands with two grants and 8 with one make
  // 101 commands and 93 * 2 + 8 = 194 grants.
  EXPECT_EQ(table.allowed.size(), 101u);
  EXPECT_EQ(grant_count(table), 194u);
  EXPECT_TRUE(table.denied.empty());
  EXPECT_TRUE(table.command_scopes.empty());
  EXPECT_TRUE(table.global_scopes.empty());
  EXPECT_TRUE(table.check_app_commands);

  std::vector<std::string> keys;
  std::size_t two = 0, one = 0;
  for (const auto& [command, grants] : table.allowed) {
    keys.push_back(command);
    (grants.size() == 2 ? two : one) += 1;
    // Every static grant has the same shape: own pages only, no scope, no webview list and exactly
    // one window. A command open to both windows therefore has two grants rather than one grant
    // with two labels.
    for (const auto& g : grants) {
      EXPECT_TRUE(g.pages.is_own()) << command;
      EXPECT_FALSE(g.scope) << command;
      EXPECT_TRUE(g.webviews.empty()) << command;
      ASSERT_EQ(g.windows.size(), 1u) << command;
    }
    // The order within a command matters too: the grant for "main" comes before the one for
    // "tools".
    if (grants.size() == 2) {
      EXPECT_EQ(grants[0].windows[0].text(), "main") << command;
      EXPECT_EQ(grants[1].windows[0].text(), "tools") << command;
    }
  }
  EXPECT_EQ(two, 93u);
  EXPECT_EQ(one, 8u);
  // The slices below take four keys from the front and five from the back, so fewer than nine keys
  // would send the iterators out of range.
  ASSERT_GE(keys.size(), 9u);
  const std::vector<std::string> head = {"connect", "current", "fetch_cert", "open_tools_window"};
  const std::vector<std::string> tail = {"probe", "tools_get", "tools_info", "tools_save_path", "use_local"};
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 4), head);
  EXPECT_EQ(std::vector<std::string>(keys.end() - 5, keys.end()), tail);
  // Every key between them is a module's, the modules in byte order.
  std::vector<std::string> modules;
  // Byte order puts "plugin:" after "open_tools_window" and before "probe", since 'l' is less than
  // 'r'. The module name lies between the prefix of 7 characters and the bar: in
  // "plugin:window|title" the bar is at 13, so 6 characters are taken. Only the previous name is
  // compared, so a module whose keys were split up would appear twice and fail the check.
  for (auto it = keys.begin() + 4; it != keys.end() - 5; ++it) {
    ASSERT_TRUE(it->starts_with("plugin:")) << *it;
    const std::string module = it->substr(7, it->find('|') - 7);
    if (modules.empty() || modules.back() != module) modules.push_back(module);
  }
  EXPECT_EQ(modules, (std::vector<std::string>{"app", "event", "image", "menu", "path", "resources", "tray",
                                               "webview", "window"}));
  // The layer's version command sorts between these two of the app module.
  const auto at = [&](const char* k) { return std::find(keys.begin(), keys.end(), k) - keys.begin(); };
  EXPECT_EQ(at("plugin:app|toolkit_version"), at("plugin:app|supports_multiple_windows") + 1);
  EXPECT_EQ(at("plugin:app|version"), at("plugin:app|toolkit_version") + 1);

  const auto& tools_info = table.allowed.at("tools_info");
  ASSERT_EQ(tools_info.size(), 2u);
  EXPECT_EQ(table.allowed.at("connect")[0].windows[0].text(), "main");
  EXPECT_EQ(table.allowed.at("tools_get")[0].windows[0].text(), "tools");
  // These have no static grant. The first two become available only through a capability added at
  // run time.
  for (const char* none : {"launch_device", "open_web", "plugin:dialog|message", "plugin:process|restart",
                           "plugin:updater|check"})
    EXPECT_FALSE(table.allowed.contains(none)) << none;
}

// Window and page must both fit a grant. The refusals change one of them at a time, so a check
// that looked at only one would let some of these calls through.
TEST(Grants, StaticGrantsAdmitEachPageInItsWindowOnly) {
  auto authority = built_in_authority();
  const std::string acl = " not allowed by ACL";
  std::vector<CallCase> cases;
  for (const char* c : {"connect", "current", "fetch_cert", "probe", "use_local", "open_tools_window", "tools_info",
                        "plugin:window|title", "plugin:app|toolkit_version", "plugin:event|listen"})
    cases.push_back({"main", kConnectPage, c, nullptr});
  for (const char* c : {"tools_get", "tools_save_path", "tools_info", "plugin:window|title"})
    cases.push_back({"tools", kToolsPage, c, nullptr});
  expect_calls(*authority, cases);
  // The label decides between the two own windows, not which own page is loaded: tools.html inside
  // "main" still may not call tools_get. An own page in a device window gets nothing either,
  // because no grant names that window.
  expect_calls(*authority, {
      {"tools", kConnectPage, "current", "Command current not allowed by ACL"},
      {"tools", kConnectPage, "connect", "Command connect not allowed by ACL"},
      {"main", kToolsPage, "tools_get", "Command tools_get not allowed by ACL"},
      {"main", kToolsPage, "tools_save_path", "Command tools_save_path not allowed by ACL"},
      {"device-0", "http://192.0.2.7/", "plugin:window|title", "Command plugin:window|title not allowed by ACL"},
      {"device-0", kConnectPage, "plugin:window|title", "Command plugin:window|title not allowed by ACL"},
      {"device-0", "http://192.0.2.7/", "tools_info", "Command tools_info not allowed by ACL"},
      {"main", kLocalDaemon, "tools_info", "Command tools_info not allowed by ACL"},
      {"main", kLocalDaemon, "plugin:window|title", "Command plugin:window|title not allowed by ACL"},
      {"main", kConnectPage, "launch_device", "Command launch_device not allowed by ACL"},
      {"main", kConnectPage, "open_web", "Command open_web not allowed by ACL"},
      {"main", kConnectPage, "plugin:dialog|message", "Command plugin:dialog|message not allowed by ACL"},
      {"tools", kToolsPage, "plugin:process|restart", "Command plugin:process|restart not allowed by ACL"},
      {"main", kConnectPage, "plugin:updater|check", "Command plugin:updater|check not allowed by ACL"},
      // Labels match whole and by case.
      {"Main", kConnectPage, "connect", "Command connect not allowed by ACL"},
      {"main2", kConnectPage, "connect", "Command connect not allowed by ACL"},
      // Names no manifest knows.
      {"main", kConnectPage, "Current", "Command Current not found"},
      {"main", kConnectPage, "plugin:window|set_title", "Command plugin:window|set_title not found"},
      {"main", kConnectPage, "", "Command  not found"},
      // An address that does not parse is no page of anyone's.
      {"main", "", "connect", "Command connect not allowed by ACL"},
  });
}

TEST(Grants, RunTimeGrantAdmitsItsOriginInMainOnly) {
  auto authority = built_in_authority();
  tools::GrantedOrigins origins;
  // Gives GrantedOrigins a way to add capabilities without knowing the authority. It refers to
  // `authority`, which must live as long as `add` is used.
  auto add = [&](const Capability& c) { return authority->add_capability(c); };
  origins.grant(kLocalDaemon, add);

  // One origin adds 8 grants: four commands, each once for own pages and once for the origin. That
  // makes 194 + 8 = 202. Only launch_device and open_web are new names, so the commands go from
  // 101 to 103.
  const GrantTable table = authority->grants();
  EXPECT_EQ(table.allowed.size(), 103u);
  EXPECT_EQ(grant_count(table), 202u);
  const auto& tools_info = table.allowed.at("tools_info");
  // The two static grants stay in front and the new ones follow, own pages first and then the
  // remote pattern. That pattern holds only scheme, host and port with a star for the path, so
  // neither the path nor the token of the granted address is kept.
  ASSERT_EQ(tools_info.size(), 4u);
  EXPECT_TRUE(tools_info[0].pages.is_own());
  EXPECT_EQ(tools_info[0].windows[0].text(), "main");
  EXPECT_EQ(tools_info[1].windows[0].text(), "tools");
  EXPECT_TRUE(tools_info[2].pages.is_own());
  EXPECT_EQ(tools_info[2].windows[0].text(), "main");
  ASSERT_FALSE(tools_info[3].pages.is_own());
  EXPECT_EQ(tools_info[3].pages.remote->text(), "http://127.0.0.1:4178/*");
  EXPECT_EQ(tools_info[3].windows[0].text(), "main");
  EXPECT_EQ(table.allowed.at("launch_device").size(), 2u);
  EXPECT_EQ(table.allowed.at("open_web").size(), 2u);

  // Any path, query or fragment under the granted origin must be admitted, not just the address
  // that was granted.
  std::vector<CallCase> admitted;
  for (const char* page : {kLocalDaemon, "http://127.0.0.1:4178/", "http://127.0.0.1:4178/devices/3?x#y"})
    for (const char* c : {"tools_info", "launch_device", "open_web", "open_tools_window"})
      admitted.push_back({"main", page, c, nullptr});
  // Own pages in "main" get the four as well.
  admitted.push_back({"main", kConnectPage, "launch_device", nullptr});
  admitted.push_back({"main", kConnectPage, "open_web", nullptr});
  expect_calls(*authority, admitted);
  expect_calls(*authority, {
      {"main", kLocalDaemon, "connect", "Command connect not allowed by ACL"},
      {"main", kLocalDaemon, "tools_get", "Command tools_get not allowed by ACL"},
      {"main", kLocalDaemon, "plugin:window|title", "Command plugin:window|title not allowed by ACL"},
      {"tools", kLocalDaemon, "tools_info", "Command tools_info not allowed by ACL"},
      {"device-0", kLocalDaemon, "open_web", "Command open_web not allowed by ACL"},
      {"main", "http://127.0.0.1:4179/", "tools_info", "Command tools_info not allowed by ACL"},
      {"main", "https://127.0.0.1:4178/", "tools_info", "Command tools_info not allowed by ACL"},
      {"main", "http://localhost:4178/", "tools_info", "Command tools_info not allowed by ACL"},
      {"main", "http://127.0.0.2:4178/", "tools_info", "Command tools_info not allowed by ACL"},
      {"tools", kToolsPage, "launch_device", "Command launch_device not allowed by ACL"},
      {"tools", kToolsPage, "open_web", "Command open_web not allowed by ACL"},
      {"main", kConnectPage, "plugin:dialog|message", "Command plugin:dialog|message not allowed by ACL"},
  });

  // The same origin again adds nothing; another adds 8 more, under the next number.
  origins.grant("http://127.0.0.1:4178/other?token=def", add);
  // A different path and token still give the same origin, so no second capability is made and the
  // count stays at 202.
  EXPECT_EQ(grant_count(authority->grants()), 202u);
  origins.grant("http://127.0.0.1:41234/", add);
  // The second origin brings its own 8 grants, 202 + 8 = 210, but no new command name. The first
  // origin keeps its access, as the calls at the end show.
  EXPECT_EQ(grant_count(authority->grants()), 210u);
  EXPECT_EQ(authority->grants().allowed.size(), 103u);
  EXPECT_EQ(origins.origins(), (std::vector<std::string>{"http://127.0.0.1:4178", "http://127.0.0.1:41234"}));
  expect_calls(*authority, {{"main", "http://127.0.0.1:41234/x", "launch_device", nullptr},
                            {"main", kLocalDaemon, "launch_device", nullptr}});
}

// A page at the own host under http (a proxy's or a resolver's answer), or
// the own scheme at another host, is no own page: the connect page's commands,
// which hand out the saved token and start the engine, refuse it.
TEST(Grants, OnlyTheOwnSchemeAtTheOwnHostIsAnOwnPage) {
  auto authority = built_in_authority();
  const char* const commands[] = {"current", "use_local", "connect", "plugin:window|title"};
  // Owns the refusal texts the cases point to. It is filled completely before any c_str() is
  // taken, because growing the vector afterwards could move the strings and leave those pointers
  // dangling.
  std::vector<std::string> refusals;
  for (const char* c : commands) refusals.push_back(fmt::format("Command {} not allowed by ACL", c));
  std::vector<CallCase> cases;
  // Each address misses in one way: another scheme, another host, a host that merely begins with
  // the own one, a port, or a user name. A check by text prefix would let some of them pass.
  for (const char* page : {"http://shell.invalid/", "https://shell.invalid/index.html", "http://SHELL.INVALID:8080/",
                           "pelmo://elsewhere/index.html", "pelmo://shell.invalid.example/index.html",
                           "pelmo://shell.invalid:1/index.html", "pelmo://user@shell.invalid/index.html"})
    for (std::size_t i = 0; i < std::size(commands); ++i) cases.push_back({"main", page, commands[i], refusals[i].c_str()});
  // The real own page is asked last, so the refusals above cannot come from an authority that
  // refuses these commands to everyone.
  for (const char* c : commands) cases.push_back({"main", kConnectPage, c, nullptr});
  expect_calls(*authority, cases);
}

TEST(Grants, AnIframeIsJudgedByItsOwnAddress) {
  auto authority = built_in_authority();
  // The labels are those of "main", where an own page could call connect; only the frame's address
  // is remote. Judging by the window's page instead would admit it.
  const window::Caller frame{"main", "main", "http://192.0.2.7/", false};
  auto admitted = authority->admit(frame, "connect");
  ASSERT_FALSE(admitted);
  EXPECT_EQ(admitted.error(), "Command connect not allowed by ACL");
}

TEST(Grants, RefusedCapabilitiesAppendNothing) {
  auto authority = built_in_authority();
  // The base for the final count, so the check stays right when the static grants change in
  // number.
  const auto before = grant_count(authority->grants());
  auto capability = tools::server_page_capability(0, "http://127.0.0.1:4178");
  ASSERT_TRUE(authority->add_capability(capability));
  // The identifier comes from the number passed in, here server-page-0, and may be used only once,
  // even by an identical capability.
  auto again = authority->add_capability(capability);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "capability server-page-0 already exists");

  auto unknown = tools::server_page_capability(1, "http://h");
  // The bad name is appended after valid ones, so the refusal has to undo or hold back what the
  // earlier permissions would have granted.
  unknown.permissions.push_back("allow-everything");
  auto refused = authority->add_capability(unknown);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "permission allow-everything not found");

  auto bad_window = tools::server_page_capability(2, "http://h");
  // Here the permissions are valid and only the window pattern fails to compile, which must also
  // stop the capability before anything is stored.
  bad_window.windows = {"ma[in"};
  auto refused_window = authority->add_capability(bad_window);
  ASSERT_FALSE(refused_window);
  EXPECT_EQ(refused_window.error(), "invalid pattern ma[in: unclosed character set");
  // Only the first capability may have left its 8 grants; anything above that means that a refused
  // one was stored in part.
  EXPECT_EQ(grant_count(authority->grants()), before + 8);
}

struct GlobCase {
  const char* pattern;
  const char* label;
  bool matches;
};

// A pattern must cover the whole label, by case. A star also matches nothing, so "device-*" takes
// "device-" but not "devices", which lacks the hyphen. A question mark needs exactly one
// character. In a set, a "]" right after the opening bracket and a "-" at the end stand for
// themselves.
TEST(Grants, LabelPatternsMatchWholeLabels) {
  const GlobCase cases[] = {
      {"main", "main", true},        {"main", "main2", false},        {"main", "Main", false},
      {"main", "", false},           {"device-*", "device-0", true},  {"device-*", "device-", true},
      {"device-*", "devices", false}, {"*", "", true},                {"*", "anything", true},
      {"t?ols", "tools", true},      {"t?ols", "tols", false},        {"[mt]ain", "tain", true},
      {"[mt]ain", "rain", false},    {"[!m]ain", "main", false},      {"[!m]ain", "rain", true},
      {"device-[0-9]", "device-7", true}, {"device-[0-9]", "device-x", false}, {"[]]x", "]x", true},
      {"a*b*c", "aXbYc", true},      {"a*b*c", "aXbY", false},        {"[a-]", "-", true},
  };
  for (const auto& c : cases) {
    auto pattern = GlobPattern::compile(c.pattern);
    ASSERT_TRUE(pattern) << c.pattern;
    EXPECT_EQ(pattern->matches(c.label), c.matches) << c.pattern << " / " << c.label;
  }
  // Sets that are never closed and a range that runs backwards are refused at compile time and do
  // not become patterns that match nothing.
  for (const char* bad : {"[ab", "x[", "[!", "[z-a]"}) EXPECT_FALSE(GlobPattern::compile(bad)) << bad;
}

struct UrlPatternCase {
  const char* pattern;
  const char* address;
  bool matches;
};

TEST(Grants, AddressPatternsCompareOriginsAsParsed) {
  const UrlPatternCase cases[] = {
      {"http://127.0.0.1:4178/*", "http://127.0.0.1:4178/", true},
      {"http://127.0.0.1:4178/*", "http://127.0.0.1:4178/?token=x#f", true},
      {"http://127.0.0.1:4178/*", "http://127.0.0.1:4178/a/b", true},
      {"http://127.0.0.1:4178/*", "http://127.0.0.1/", false},
      {"http://127.0.0.1:4178/*", "http://127.0.0.1:41780/", false},
      {"http://127.0.0.1:4178/*", "ws://127.0.0.1:4178/", false},
      {"http://127.0.0.1:4178/*", "http://user:pw@127.0.0.1:4178/", true},
      {"http://Router.LAN/*", "http://router.lan/x", true},
      {"http://h:80/*", "http://h/", true},
      {"https://h/*", "https://h:443/x", true},
      {"https://h/*", "http://h/x", false},
      {"http://[::1]:8080/*", "http://[0:0::1]:8080/", true},
      {"http://[::1]:8080/*", "http://127.0.0.1:8080/", false},
      {"http://h/app/*", "http://h/app/x", true},
      {"http://h/app/*", "http://h/other", false},
      {"http://h/exact", "http://h/exact", true},
      {"http://h/exact", "http://h/exact/more", false},
      // An own-scheme origin has an empty path where http has "/".
      {"pelmo://shell.invalid/*", "pelmo://shell.invalid/index.html", true},
      {"pelmo://shell.invalid/*", "pelmo://other.invalid/index.html", false},
      {"pelmo://shell.invalid/*", "http://shell.invalid/index.html", false},
  };
  for (const auto& c : cases) {
    auto pattern = UrlPattern::compile(c.pattern);
    ASSERT_TRUE(pattern) << c.pattern << ": " << pattern.error();
    auto address = parse_url(c.address);
    ASSERT_TRUE(address) << c.address;
    EXPECT_EQ(pattern->matches(*address), c.matches) << c.pattern << " / " << c.address;
  }
  // A pattern needs a scheme and a path, a port within range and a star only at the end. User
  // names, a query and a named segment such as ":id" are refused.
  for (const char* bad : {"127.0.0.1:4178/*", "http://h", "http://h:99999/*", "http://u@h/*", "http://h/*/x",
                          "http://h/:id", "pelmo://h?q/*", "pelmo://u@h/*"})
    EXPECT_FALSE(UrlPattern::compile(bad)) << bad;
}

TEST(Grants, EveryGrantedCommandHasAHandler) {
  auto built = built_in_permissions();
  ASSERT_TRUE(built);
  const auto modules = window::module_command_names();
  // Holds views and not copies, so `modules` has to stay alive as long as the set is used.
  const std::set<std::string_view> layer(modules.begin(), modules.end());
  // Lists all of the shell's own commands, including launch_device and open_web, which have no
  // static grant. The own names are checked in one direction only, from grant to this list, so a
  // new shell command must be added here as soon as it is granted.
  const std::set<std::string_view> shell = {"connect", "current", "fetch_cert", "launch_device", "open_tools_window",
                                            "open_web", "probe", "tools_get", "tools_info", "tools_save_path",
                                            "use_local"};
  std::size_t plugin_keys = 0;
  for (const auto& [command, grants] : built->grants.allowed) {
    if (command.starts_with("plugin:")) {
      ++plugin_keys;
      EXPECT_TRUE(layer.contains(command)) << command << " has no handler in the window layer";
    } else {
      EXPECT_TRUE(shell.contains(command)) << command;
    }
  }
  // Together with the shell's nine statically granted names this gives the 101 commands of the
  // static table.
  EXPECT_EQ(plugin_keys, 92u);
  // And every handler of the layer is a command some manifest names.
  for (auto name : modules) EXPECT_TRUE(built->grants.allowed.contains(std::string(name))) << name;
}

}  // namespace
}  // namespace pelmo_desktop
