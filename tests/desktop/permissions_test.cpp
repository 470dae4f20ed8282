/*
 * Checks the permission tables that map identifiers such as allow-open-web to the commands they
 * allow or deny. Most tests load the built-in manifests, then look permissions up directly or pass
 * references to resolve_permissions, which turns them into lists of full command names. The last
 * test feeds small hand-written manifests to the parser to pin down its error texts. The expected
 * counts and names mirror the built-in tables, so a change to a manifest needs a matching change
 * here.
 */
#include "commands/permissions.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "shell/app_files.h"
#include "shell/context.h"

namespace pelmo_desktop {
namespace {

// Moves the table out of the local result, so each test owns its copy. Pointers and references
// taken from it are good only while that copy lives.
ManifestTable built_in_manifests() {
  auto built = built_in_permissions();
  EXPECT_TRUE(built) << (built ? "" : built.error().to_string());
  return std::move(built->manifests);
}

// Keep this in step with the shell's manifest: a command added there but not here makes the total
// count below fail.
const std::vector<std::string> kShellCommands = {"connect",  "current",    "fetch_cert",      "launch_device",
                                                 "open_tools_window", "open_web", "probe", "tools_get",
                                                 "tools_info", "tools_save_path", "use_local"};

TEST(Permissions, TheShellsManifestHasOneAllowAndOneDenyPerCommand) {
  const ManifestTable manifests = built_in_manifests();
  const PermissionManifest& app = manifests.at(std::string(app_manifest_key));
  EXPECT_TRUE(app.module.empty());
  EXPECT_TRUE(app.default_set.empty());
  EXPECT_TRUE(app.sets.empty());
  // Eleven commands with one allow and one deny each make 22. The exact number also catches
  // permissions for commands missing from the list.
  ASSERT_EQ(app.permissions.size(), 22u);
  for (const auto& command : kShellCommands) {
    std::string hyphens = command;
    // Identifiers are written with hyphens while the command keeps its underscores: fetch_cert is
    // granted by allow-fetch-cert.
    std::replace(hyphens.begin(), hyphens.end(), '_', '-');
    const CommandPermission* allow = app.find("allow-" + hyphens);
    const CommandPermission* deny = app.find("deny-" + hyphens);
    // Both pointers are followed below, and find returns null for an unknown identifier, so the
    // test must stop here.
    ASSERT_TRUE(allow && deny) << command;
    EXPECT_EQ(allow->allowed, std::vector<std::string>{command});
    EXPECT_TRUE(allow->denied.empty());
    EXPECT_TRUE(deny->allowed.empty());
    EXPECT_EQ(deny->denied, std::vector<std::string>{command});
  }
  // Ascending order of identifier: the allow- ones, then the deny- ones.
  EXPECT_EQ(app.permissions.begin()->first, "allow-connect");
  // Every allow- identifier sorts before every deny- one, so the last entry is the deny of the
  // alphabetically last command.
  EXPECT_EQ(app.permissions.rbegin()->first, "deny-use-local");

  const CommandPermission* fetch = app.find("allow-fetch-cert");
  ASSERT_TRUE(fetch);
  EXPECT_EQ(fetch->identifier, "allow-fetch-cert");
  EXPECT_EQ(fetch->allowed, std::vector<std::string>{"fetch_cert"});
  // Lookup is exact: underscores, capitals, a trailing space or a missing prefix all find nothing.
  for (const char* missing : {"allow-fetch_cert", "Allow-fetch-cert", "allow-Fetch-cert", "allow-fetch-cert ",
                              "fetch-cert", ""})
    EXPECT_EQ(app.find(missing), nullptr) << missing;
}

TEST(Permissions, TheTableHoldsTheShellsManifestBesideTheLayers) {
  const ManifestTable manifests = built_in_manifests();
  std::vector<std::string> keys;
  // Collected in the table's own order, which is sorted by key. "__app__" comes first because "_"
  // sorts before the lowercase letters.
  for (const auto& [key, manifest] : manifests) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"__app__", "core", "core:app", "core:event", "core:image", "core:menu",
                                            "core:path", "core:resources", "core:tray", "core:webview",
                                            "core:window", "dialog", "process", "updater"}));
  EXPECT_TRUE(manifests.at("core").permissions.empty());
  // "core" has no permissions of its own, just a default set with nine entries, as many as there
  // are "core:" keys in the list above.
  EXPECT_EQ(manifests.at("core").default_set.size(), 9u);
  // The full name is built from the module, not from the table key: "core:window" gives
  // plugin:window, without "core".
  EXPECT_EQ(manifests.at("core:window").command_name("title"), "plugin:window|title");
  EXPECT_EQ(manifests.at("dialog").command_name("message"), "plugin:dialog|message");
}

TEST(Permissions, ReferencesResolveToFullCommandNames) {
  const ManifestTable manifests = built_in_manifests();
  // The commands come back in the order of the references, not sorted: tools_info stays ahead of
  // launch_device.
  auto run_time = resolve_permissions(
      manifests, {"allow-tools-info", "allow-launch-device", "allow-open-web", "allow-open-tools-window"});
  ASSERT_TRUE(run_time) << run_time.error();
  EXPECT_EQ(run_time->allowed,
            (std::vector<std::string>{"tools_info", "launch_device", "open_web", "open_tools_window"}));
  EXPECT_TRUE(run_time->denied.empty());

  auto deny = resolve_permissions(manifests, {"deny-use-local"});
  ASSERT_TRUE(deny);
  EXPECT_TRUE(deny->allowed.empty());
  EXPECT_EQ(deny->denied, std::vector<std::string>{"use_local"});

  // The same reference given twice yields its command once.
  auto module = resolve_permissions(manifests, {"core:window:allow-title", "core:window:allow-title"});
  ASSERT_TRUE(module);
  EXPECT_EQ(module->allowed, std::vector<std::string>{"plugin:window|title"});

  // A default reference is expanded through the sets it names, down to single commands. The 92 is
  // the total over the built-in defaults and changes whenever one of them gains or loses a
  // command.
  auto defaults = resolve_permissions(manifests, {"core:default"});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->allowed.size(), 92u);
  EXPECT_EQ(defaults->allowed.front(), "plugin:app|bundle_type");

  for (const char* missing : {"allow-nothing", "core:window:allow-nothing", "nowhere:allow-title", "allow_connect"}) {
    // A single unknown reference fails the whole call, even next to a good one, so no partial list
    // comes back. The error names the reference as it was written.
    auto refused = resolve_permissions(manifests, {"allow-connect", missing});
    ASSERT_FALSE(refused) << missing;
    EXPECT_EQ(refused.error(), std::string("permission ") + missing + " not found");
  }
}

TEST(Permissions, MalformedManifestsAreRefused) {
  EXPECT_EQ(permission_identifier("allow", "tools_save_path"), "allow-tools-save-path");
  EXPECT_EQ(permission_identifier("deny", "plain"), "deny-plain");
  // The repeated command would produce allow-a twice. The allow form is the one the error reports.
  auto twice = parse_manifests(R"({"commands": ["a", "a"]})", "{}");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().to_string(), "the shell's permissions: permission allow-a given twice");
  // The first manifest is valid, so the error must come from the second, and its prefix says so.
  // Column 28 is where the 1 stands in that text, counted from 1.
  auto broken = parse_manifests(app_files::app_manifest(), R"({"core:app": {"commands": [1]}})");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().to_string(),
            "the window layer's permissions: invalid type: integer `1`, expected a string at line 1 column 28");
  // The default set of "loop" names itself. Parsing accepts this because references are followed
  // only on resolving, which has to end with an error instead of recursing forever.
  auto cycle = parse_manifests(R"({"commands": []})", R"({"loop": {"module": "m", "default": ["loop:default"]}})");
  ASSERT_TRUE(cycle);
  EXPECT_FALSE(resolve_permissions(*cycle, {"loop:default"}));
}

}  // namespace
}  // namespace pelmo_desktop
