// The layer's module commands that need no window: path texts, images and
// menus as resources, the app's facts, and the failures of what Linux lacks.
#include <gtest/gtest.h>

#include "window/module_commands.h"
#include "window/windows.h"

namespace {

using namespace pelmo_desktop::window;

// Calls go straight to run_module_command, past the admission step, so these tests say nothing
// about which page may use a command. The fixture is built anew for each test, and with it the
// Windows object.
class Modules : public testing::Test {
 protected:
  // The answer of one call from the own page of "main".
  CommandResult call(std::string command, std::string args = "{}") {
    // Stays empty until the reply comes, which tells a handler that never replied from one that
    // replied with an error. The reply writes to this local, so it has to come before this
    // function returns.
    std::optional<CommandResult> answer;
    CommandCall c{Caller{"main", "main", "pelmo://shell.invalid/index.html", true}, std::move(command),
                  std::move(args), [&](CommandResult r) { answer = std::move(r); }};
    // False means that no handler took the command; the text is the fixture's own and not one of
    // the layer's.
    if (!run_module_command(windows_, c)) return std::unexpected(std::string("no handler"));
    return answer.value_or(std::unexpected(std::string("no answer")));
  }

  // No window is ever opened here, so commands that act on a window must fail.
  Windows windows_{LayerOptions{}};
};

TEST_F(Modules, PathCommandsWorkOnTexts) {
  // Answers are JSON texts, so a path comes back in quotes. The work is done on the text: joining
  // "a", "b/../c" and "d" gives a/b/../c/d, and ".." then takes away b, leaving a/c/d. Only the
  // last extension counts, so b.tar.gz gives gz.
  struct Case {
    const char* command;
    const char* args;
    CommandResult answer;
  } cases[] = {
      {"basename", R"({"path":"/a/b/c.txt"})", R"("c.txt")"},
      {"basename", R"({"path":"/a/b/c.txt","ext":".txt"})", R"("c")"},
      {"basename", R"({"path":"/a/b/"})", R"("b")"},
      {"dirname", R"({"path":"/a/b/c.txt"})", R"("/a/b")"},
      {"dirname", R"({"path":"/"})", std::unexpected("the path has no parent")},
      {"extname", R"({"path":"/a/b.tar.gz"})", R"("gz")"},
      {"extname", R"({"path":"/a/b"})", std::unexpected("the path has no extension")},
      {"is_absolute", R"({"path":"/a"})", "true"},
      {"is_absolute", R"({"path":"a/b"})", "false"},
      {"join", R"({"paths":["a","b/../c","d"]})", R"("a/c/d")"},
      {"join", R"({"paths":["a",1]})", std::unexpected("invalid args `paths`: a list of texts is required")},
      {"normalize", R"({"path":"/a/./b//c/../d/"})", R"("/a/b/d")"},
      {"basename", R"({"path":7})", std::unexpected("invalid args `path`: a text is required")},
      {"resolve_directory", R"({"directory":"nowhere"})", std::unexpected("unknown base directory nowhere")},
      {"resolve_directory", R"({"directory":"home","path":"../etc"})",
       std::unexpected("the path ../etc leaves the base directory")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(call(std::string("plugin:path|") + c.command, c.args), c.answer) << c.command << " " << c.args;
  // The directory in front depends on the user's environment, so only the end is compared,
  // including the closing quote of the JSON text.
  auto app_data = call("plugin:path|resolve_directory", R"({"directory":"app_data","path":"x.json"})");
  ASSERT_TRUE(app_data);
  EXPECT_TRUE(app_data->ends_with(R"(/Pelmo/x.json")")) << *app_data;
}

TEST_F(Modules, ImagesAreResourcesUntilClosed) {
  // Two pixels in one row need 2 x 1 x 4 = 8 values. The answer is the bare resource number, which
  // can be pasted into the next call's arguments.
  auto rid = call("plugin:image|new", R"({"rgba":[255,0,0,255, 0,255,0,128],"width":2,"height":1})");
  ASSERT_TRUE(rid);
  EXPECT_EQ(call("plugin:image|size", "{\"rid\":" + *rid + "}"), R"({"width":2,"height":1})");
  EXPECT_EQ(call("plugin:image|rgba", "{\"rid\":" + *rid + "}"), "[255,0,0,255,0,255,0,128]");
  // One pixel needs four values and gets three.
  EXPECT_FALSE(call("plugin:image|new", R"({"rgba":[1,2,3],"width":1,"height":1})"));
  // The count is right here, but 256 does not fit in a byte; it is refused and not cut down.
  EXPECT_FALSE(call("plugin:image|new", R"({"rgba":[1,2,3,256],"width":1,"height":1})"));
  EXPECT_FALSE(call("plugin:image|from_bytes", R"({"bytes":[1,2,3,4]})"));
  EXPECT_EQ(call("plugin:resources|close", "{\"rid\":" + *rid + "}"), "null");
  // Closing gives up the image itself: its number now leads to an error and no longer to the old
  // data.
  EXPECT_EQ(call("plugin:image|size", "{\"rid\":" + *rid + "}"),
            CommandResult(std::unexpected("no image with the id " + *rid)));
}

TEST_F(Modules, MenusAreDataThatPagesBuild) {
  auto item = call("plugin:menu|new", R"({"kind":"MenuItem","options":{"id":"reload","text":"Reload"}})");
  ASSERT_TRUE(item);
  // The answer is a pair such as [7,"reload"]. The comma is then at index 2, so one character is
  // taken from index 1, giving 7. The number is read from each answer because the tests must not
  // assume how numbers are given out.
  std::string item_rid = item->substr(1, item->find(',') - 1);
  EXPECT_EQ(*item, "[" + item_rid + R"(,"reload"])");
  auto check = call("plugin:menu|new", R"({"kind":"Check","options":{"text":"On top","checked":true}})");
  ASSERT_TRUE(check);
  std::string check_rid = check->substr(1, check->find(',') - 1);
  auto menu = call("plugin:menu|new", "{\"kind\":\"Menu\",\"options\":{\"items\":[" + item_rid + "]}}");
  ASSERT_TRUE(menu);
  std::string menu_rid = menu->substr(1, menu->find(',') - 1);
  // The check goes in front of the item already there, which the order of the next answer shows.
  EXPECT_EQ(call("plugin:menu|prepend", "{\"rid\":" + menu_rid + ",\"items\":[" + check_rid + "]}"), "null");
  EXPECT_EQ(call("plugin:menu|items", "{\"rid\":" + menu_rid + "}"),
            "[[" + check_rid + ",\"Check\"],[" + item_rid + ",\"MenuItem\"]]");
  // Here the item is looked up by the id its maker gave it, not by its resource number.
  EXPECT_EQ(call("plugin:menu|get", "{\"rid\":" + menu_rid + ",\"id\":\"reload\"}"),
            "[" + item_rid + ",\"MenuItem\"]");
  EXPECT_EQ(call("plugin:menu|is_checked", "{\"rid\":" + check_rid + "}"), "true");
  EXPECT_EQ(call("plugin:menu|set_checked", "{\"rid\":" + check_rid + ",\"checked\":false}"), "null");
  EXPECT_EQ(call("plugin:menu|is_checked", "{\"rid\":" + check_rid + "}"), "false");
  // A plain item has no checked state, and asking for one is an error, not "false".
  EXPECT_FALSE(call("plugin:menu|is_checked", "{\"rid\":" + item_rid + "}"));
  EXPECT_EQ(call("plugin:menu|set_text", "{\"rid\":" + item_rid + ",\"text\":\"Reload page\"}"), "null");
  EXPECT_EQ(call("plugin:menu|text", "{\"rid\":" + item_rid + "}"), R"("Reload page")");
  // Removal answers with the number of the removed entry. One entry is left after it, so position
  // 5 is past the end, which gives null and not an error.
  EXPECT_EQ(call("plugin:menu|remove_at", "{\"rid\":" + menu_rid + ",\"position\":0}"), check_rid);
  EXPECT_EQ(call("plugin:menu|remove_at", "{\"rid\":" + menu_rid + ",\"position\":5}"), "null");
  EXPECT_FALSE(call("plugin:menu|new", R"({"kind":"Gadget"})"));
  // A number that names no resource makes the call fail.
  EXPECT_FALSE(call("plugin:menu|append", "{\"rid\":" + menu_rid + ",\"items\":[99999]}"));
}

TEST_F(Modules, WhatLinuxLacksFailsWithAClearText) {
  EXPECT_EQ(call("plugin:menu|set_as_help_menu_for_nsapp", R"({"rid":1})"),
            CommandResult(std::unexpected(
                "plugin:menu|set_as_help_menu_for_nsapp is not supported here: macOS has this menu, Linux does not")));
  // Making a tray icon is an error, but looking one up below is not: as none can exist, the lookup
  // answers null.
  EXPECT_EQ(call("plugin:tray|new", "{}"),
            CommandResult(std::unexpected("plugin:tray|new is not supported here: this program has no tray icon")));
  EXPECT_EQ(call("plugin:tray|get_by_id", R"({"id":"x"})"), "null");
  EXPECT_FALSE(call("plugin:window|activity_name"));
  // A window command of a window that is not open.
  EXPECT_EQ(call("plugin:window|title"), CommandResult(std::unexpected("the window main is closed")));
}

TEST_F(Modules, TheAppTellsWhatItIs) {
  EXPECT_EQ(call("plugin:app|version"), R"("0.3.0")");
  EXPECT_EQ(call("plugin:app|supports_multiple_windows"), "true");
  auto toolkit = call("plugin:app|toolkit_version");
  ASSERT_TRUE(toolkit);
  // Only the beginning is compared, as the version that follows depends on the installed library.
  EXPECT_TRUE(toolkit->starts_with(R"("WebKitGTK )")) << *toolkit;
  auto id = call("plugin:app|register_listener", R"({"event":"resume"})");
  ASSERT_TRUE(id);
  // The listener is removed by the number that registering it returned.
  EXPECT_EQ(call("plugin:app|remove_listener", "{\"id\":" + *id + "}"), "null");
  // Even well-formed JSON is refused when it is not an object.
  EXPECT_EQ(call("plugin:app|name", "[]"), CommandResult(std::unexpected("the arguments must be a JSON object")));
}

}  // namespace
