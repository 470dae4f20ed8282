// Real windows under Xvfb with the built-in grant table and the shell's
// dispatcher: a server page granted before it loads may call its four
// commands, a page of another port may not; the own pages keep their windows'
// commands. Needs a display: skips with the reason when Xvfb cannot start.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "desktop_session.h"
#include "commands/dispatch.h"
#include "gtk_driver.h"
#include "json/reader.h"
#include "json/writer.h"
#include "log_capture.h"
#include "page_server.h"
#include "shell_layer.h"
#include "tools/page_permissions.h"
#include "window/address.h"
#include "window/call_route.h"
#include "window/windows.h"

namespace pelmo_desktop {
namespace {

using namespace std::chrono_literals;
using window::CommandCall;
using window::WebWindow;
using window::WindowSpec;
using Pages = std::map<std::string, std::string>;

const char* const kServerPage = R"(<!doctype html><html><body><p>a server's page</p></body></html>)";

// Bodies that answer what they were called with; tools_get and
// tools_save_path test the calling page as theirs do.
ShellCommands test_commands() {
  // connect and use_local get no body here, because the tests only expect the ACL to refuse them.
  ShellCommands c;
  c.current = []() -> ObjectOutcome { return std::string(R"({"api":""})"); };
  c.tools_info = []() -> ObjectOutcome { return std::string(R"({"winbox":false})"); };
  c.open_tools_window = []() -> DoneOutcome { return {}; };
  c.open_web = [](std::string, bool) -> DoneOutcome { return {}; };
  c.tools_get = [](const window::Caller& caller) -> ObjectOutcome {
    // An answer in the tools window takes both the ACL's consent and this test of the caller's
    // page.
    if (auto own = tools::require_own_page(caller); !own) return pelmo_core::fail(std::move(own.error()));
    return std::string(R"({"winbox_path":"","winbox_found":null})");
  };
  // Caller and ticket are taken by value so that they live in the coroutine's frame while it runs.
  // The answer repeats both, so a test can see which address the dispatcher passed on.
  c.launch_device = [](window::Caller caller, std::string ticket,
                       std::optional<std::string>) -> boost::asio::awaitable<TextOutcome> {
    co_return fmt::format("launch {} from {}", ticket, caller.url);
  };
  return c;
}

class GrantsWindow : public testing::Test {
 protected:
  void SetUp() override {
    session_ = pelmo_test::DesktopSession::get();
    // A skip in SetUp keeps the test body from running, but TearDown still runs, with session_ and
    // windows_ null.
    if (!session_) GTEST_SKIP() << "needs a display: " << pelmo_test::DesktopSession::unavailable_reason();
    // The closure owns the commands, so they last as long as the layer holds it. invoke_handler
    // returns false for a name it does not know, and the call must then be answered here or the
    // page would go on waiting.
    auto layer = pelmo_test::shell_layer([commands = test_commands()](CommandCall call) {
      if (!invoke_handler(commands, call)) call.reply(std::unexpected(window::command_not_found(call.command)));
    });
    ASSERT_TRUE(layer) << layer.error();
    // grant() adds capabilities after the layer is built, so the fixture takes over the authority.
    // It is declared before windows_ and so is destroyed after it.
    authority_ = std::move(layer->authority);
    windows_ = std::move(layer->windows);
  }

  void TearDown() override {
    // The windows go first, then the GTK loop runs for 50 ms to work off their closing. Without a
    // session there is no loop to run.
    windows_.reset();
    if (session_) pelmo_test::run_for(50ms);
  }

  // Label and title are the same text, which is why plugin:window|title answers "main" in the main
  // window. ASSERT cannot stand in a function that returns a value, so a failure is recorded and
  // null returned; callers test for it.
  std::shared_ptr<WebWindow> open(const std::string& label, const std::string& address) {
    auto window = windows_->create(WindowSpec{.label = label, .address = address, .title = label});
    EXPECT_TRUE(window) << (window ? "" : window.error());
    if (!window) return nullptr;
    EXPECT_TRUE(pelmo_test::wait_loaded(**window, window::resolve_address(address).value_or("")));
    return *window;
  }

  void grant(const std::string& address) {
    // The origin set hands back what to allow as a Capability, and the callback puts it into the
    // live authority, so it counts for windows opened afterwards.
    origins_.grant(address, [this](const Capability& c) { return authority_->add_capability(c); });
  }

  pelmo_test::DesktopSession* session_ = nullptr;
  std::unique_ptr<PermissionAuthority> authority_;
  tools::GrantedOrigins origins_;
  std::unique_ptr<window::Windows> windows_;
};

std::string js_string(std::string_view s) {
  std::string out;
  // A JSON string is also a valid JavaScript literal, so a quote or backslash in the text cannot
  // end it early.
  pelmo_core::json::append_string(out, s);
  return out;
}

// A call from page script: {"ok":value} or {"error":text}.
std::string invoke(WebWindow& window, std::string_view command, std::string_view args = "{}") {
  // Doubled braces are single ones after fmt. The command goes in as a quoted literal but args as
  // raw script, so a test may pass an array or null. JSON.stringify drops a key whose value is
  // undefined, so {"ok":null} means the promise gave null itself.
  auto result = pelmo_test::run_in_page(window, fmt::format(R"(
    try {{ return JSON.stringify({{ ok: await window.__PELMO__.core.invoke({}, {}) }}); }}
    catch (e) {{ return JSON.stringify({{ error: e instanceof Error ? e.message : String(e) }}); }})",
                                                            js_string(command), args));
  if (!result) return "script failed: " + result.error();
  // The script returns JSON text, and that text arrives wrapped as a JSON string, so one parse
  // leaves the inner text to compare. Failures come back as text too and show up in the caller's
  // EXPECT_EQ.
  auto text = pelmo_core::json::parse(*result);
  return text && text->as_string() ? *text->as_string() : "not a text: " + *result;
}

TEST_F(GrantsWindow, AServerPageGrantedBeforeItLoadsMayCallItsCommands) {
  pelmo_test::PageServer granted(Pages{{"/", kServerPage}});
  pelmo_test::PageServer other(Pages{{"/", kServerPage}});
  // The grant gets an address with a query and the page opens without it: the match is by origin,
  // not by the whole address.
  grant(granted.origin() + "/?token=abc");

  auto main = open("main", granted.origin() + "/");
  ASSERT_TRUE(main);
  EXPECT_EQ(invoke(*main, "tools_info"), R"({"ok":{"winbox":false}})");
  EXPECT_EQ(invoke(*main, "open_web", R"({address: "192.0.2.1", https: true})"), R"({"ok":null})");
  EXPECT_EQ(invoke(*main, "open_tools_window"), R"({"ok":null})");
  EXPECT_EQ(invoke(*main, "launch_device", R"({ticket: "t1"})"),
            fmt::format(R"({{"ok":"launch t1 from {}/"}})", granted.origin()));
  // The dispatcher's own refusals come through the bridge unchanged.
  EXPECT_EQ(invoke(*main, "open_web", R"({address: "192.0.2.1", https: "true"})"),
            R"({"error":"invalid args `https` for command `open_web`: invalid type: string \"true\", expected a boolean"})");
  // connect is a known command outside this page's grant, so the ACL refuses it. Current, with its
  // capital letter, is no known command and gets the "not found" text instead.
  EXPECT_EQ(invoke(*main, "connect", R"({api: "http://h", token: ""})"),
            R"({"error":"Command connect not allowed by ACL"})");
  EXPECT_EQ(invoke(*main, "plugin:window|title"), R"({"error":"Command plugin:window|title not allowed by ACL"})");
  EXPECT_EQ(invoke(*main, "Current"), R"({"error":"Command Current not found"})");
  auto shot = pelmo_test::screenshot(*main, "grants-server-page");
  EXPECT_TRUE(shot) << shot.error();

  // The same window on another port of the same host is another origin.
  ASSERT_TRUE(main->navigate(other.origin() + "/"));
  // Without this wait the next call could still run in the granted page and succeed.
  ASSERT_TRUE(pelmo_test::wait_loaded(*main, other.origin()));
  EXPECT_EQ(invoke(*main, "tools_info"), R"({"error":"Command tools_info not allowed by ACL"})");
  EXPECT_EQ(invoke(*main, "open_web", R"({address: "192.0.2.1", https: true})"),
            R"({"error":"Command open_web not allowed by ACL"})");

  // The granted origin in another window is refused.
  auto tools = open("tools", granted.origin() + "/");
  ASSERT_TRUE(tools);
  EXPECT_EQ(invoke(*tools, "tools_info"), R"({"error":"Command tools_info not allowed by ACL"})");
}

// main and device-0 load the same index.html, yet only main may read its title: the window's label
// takes part in the decision, not just the page.
TEST_F(GrantsWindow, OwnPagesCallTheirWindowsCommands) {
  auto main = open("main", "index.html");
  ASSERT_TRUE(main);
  EXPECT_EQ(invoke(*main, "current"), R"({"ok":{"api":""}})");
  EXPECT_EQ(invoke(*main, "plugin:window|title"), R"({"ok":"main"})");
  EXPECT_EQ(invoke(*main, "tools_get"), R"({"error":"Command tools_get not allowed by ACL"})");
  EXPECT_EQ(invoke(*main, "plugin:dialog|message", R"({message: "hi"})"),
            R"({"error":"Command plugin:dialog|message not allowed by ACL"})");

  auto tools = open("tools", "tools.html");
  ASSERT_TRUE(tools);
  EXPECT_EQ(invoke(*tools, "tools_get"), R"({"ok":{"winbox_path":"","winbox_found":null}})");
  EXPECT_EQ(invoke(*tools, "current"), R"({"error":"Command current not allowed by ACL"})");

  auto device = open("device-0", "index.html");
  ASSERT_TRUE(device);
  EXPECT_EQ(invoke(*device, "plugin:window|title"), R"({"error":"Command plugin:window|title not allowed by ACL"})");
}

TEST_F(GrantsWindow, TheConnectPageIsGrantedLikeAnyOtherOrigin) {
  // The capture starts before the grant, because the grant itself writes the message.
  pelmo_test::LogCapture log("pelmo_desktop::tools");
  grant("pelmo://shell.invalid/index.html");
  // The streamed front() is evaluated only when the check fails, so it is not called on an empty
  // list.
  EXPECT_TRUE(log.messages(spdlog::level::err).empty()) << log.messages(spdlog::level::err).front();
  EXPECT_EQ(log.messages(spdlog::level::info),
            std::vector<std::string>{"the page at pelmo://shell.invalid may open devices"});
  EXPECT_EQ(origins_.origins(), std::vector<std::string>{"pelmo://shell.invalid"});

  auto main = open("main", "index.html");
  ASSERT_TRUE(main);
  EXPECT_EQ(invoke(*main, "launch_device", R"({ticket: "t1"})"),
            R"({"ok":"launch t1 from pelmo://shell.invalid/index.html"})");
  EXPECT_EQ(invoke(*main, "current"), R"({"ok":{"api":""}})") << "its own commands stay";
}

TEST_F(GrantsWindow, ArgumentsThatAreNotAnObjectHaveNoKeys) {
  pelmo_test::PageServer server(Pages{{"/", kServerPage}});
  grant(server.origin() + "/");
  auto main = open("main", server.origin() + "/");
  ASSERT_TRUE(main);
  struct Case {
    const char* command;
    const char* args;  // page script
    const char* answer;
  };
  const Case cases[] = {
      {"tools_info", "[1]", R"({"ok":{"winbox":false}})"},
      {"tools_info", "[]", R"({"ok":{"winbox":false}})"},
      {"tools_info", "7", R"({"ok":{"winbox":false}})"},
      {"tools_info", R"("winbox")", R"({"ok":{"winbox":false}})"},
      {"tools_info", "null", R"({"ok":{"winbox":false}})"},
      {"open_web", "[]", R"({"error":"command open_web missing required key address"})"},
      {"open_web", R"(["192.0.2.1", true])", R"({"error":"command open_web missing required key address"})"},
      {"open_web", "false", R"({"error":"command open_web missing required key address"})"},
      {"launch_device", R"(["t1"])", R"({"error":"command launch_device missing required key ticket"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(invoke(*main, c.command, c.args), c.answer) << c.command << " " << c.args;
}

// A document at http://shell.invalid/, as a proxy or a resolver would answer
// that address, is a remote page like any other: no saved token from
// `current`, no engine from `use_local`, no WinBox location.
TEST_F(GrantsWindow, ThePagesOwnHostUnderHttpIsNoOwnPage) {
  const char* const page = "<!doctype html><html><body><p>the own host, under http</p></body></html>";
  // Each window first opens on its own page, where its commands are allowed, so losing them comes
  // from the new document and not from the label.
  for (const char* label : {"main", "tools"}) {
    auto window = open(label, std::string(label) == "main" ? "index.html" : "tools.html");
    ASSERT_TRUE(window);
    // WebKit shows this text as a document at the given base address without asking the network,
    // so nothing has to answer for shell.invalid.
    webkit_web_view_load_html(window->web_view(), page, "http://shell.invalid/");
    ASSERT_TRUE(pelmo_test::wait_loaded(*window, "http://shell.invalid/")) << label;
    for (const char* command : {"current", "use_local", "connect", "tools_get", "tools_save_path", "plugin:window|title"})
      EXPECT_EQ(invoke(*window, command), fmt::format(R"({{"error":"Command {} not allowed by ACL"}})", command))
          << label << " " << command;
  }
}

}  // namespace
}  // namespace pelmo_desktop
