// Real windows under Xvfb: own pages and their commands, remote pages that
// must not pass for own ones, frames, private windows, popups, screenshots.
// Needs a display: skips with the reason when Xvfb cannot start.
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desktop_session.h"
#include "json/reader.h"
#include "json/writer.h"
#include "gtk_driver.h"
#include "page_server.h"
#include "test_pages.h"
#include "window/address.h"
#include "window/application.h"
#include "window/main_thread.h"
#include "window/windows.h"

namespace {

using namespace pelmo_desktop::window;
using namespace std::chrono_literals;
using pelmo_test::run_in_page;
using pelmo_test::run_until;
using pelmo_test::wait_loaded;
using Pages = std::map<std::string, std::string>;

const char* const kOwnIndex = R"(<!doctype html><html><head><title>own</title></head>
<body><p id="who">the own index page</p><iframe id="frame" src="frame.html"></iframe></body></html>)";
// The frame calls as soon as it runs: its own script, its own frame.
const char* const kOwnFrame = R"(<!doctype html><html><body><p>a frame</p>
<script>window.__PELMO__.core.invoke("granted-frame", {}).then(v => document.title = "answered");</script></body></html>)";
const char* const kOwnPlain = R"(<!doctype html><html><body><p>another own page</p></body></html>)";

// What the stub admission saw, and the rule it applies: own pages in "main"
// may call "granted" and the window module; everything else is refused.
struct Seen {
  std::mutex mutex;
  std::vector<Caller> callers;
  std::vector<std::string> commands;
};

class WindowBridge : public testing::Test {
 protected:
  void SetUp() override {
    session_ = pelmo_test::DesktopSession::get();
    if (!session_) GTEST_SKIP() << "needs a display: " << pelmo_test::DesktopSession::unavailable_reason();
    LayerOptions options;
    options.pages = pages_.table();
    options.admission = [this](const Caller& caller, std::string_view command) -> std::expected<void, std::string> {
      std::lock_guard lock(seen_.mutex);
      seen_.callers.push_back(caller);
      seen_.commands.emplace_back(command);
      bool events = command.starts_with("plugin:event|") && caller.window_label != "device-0";
      bool may = (caller.window_label == "main" || events) && is_own_page(caller.url) &&
                 (command.starts_with("granted") || command.starts_with("plugin:window|") || events ||
                  command == "slow" || command == "twice" || command == "dropped");
      if (!may) return std::unexpected(fmt::format("Command {} not allowed by ACL", command));
      return {};
    };
    options.dispatch = [](CommandCall call) {
      if (call.command == "slow") {
        // Answered from another thread, as the shell's async commands are.
        std::thread([reply = call.reply] {
          std::this_thread::sleep_for(50ms);
          reply(std::string("\"late\""));
        }).detach();
        return;
      }
      if (call.command == "twice") {
        call.reply(std::string("1"));
        call.reply(std::string("2"));
        return;
      }
      if (call.command == "dropped") return;  // never answered
      call.reply(fmt::format(R"({{"echo":{}}})", call.args_json));
    };
    base_ = options;
    windows_ = std::make_unique<Windows>(std::move(options));
  }

  void TearDown() override {
    windows_.reset();
    if (session_) pelmo_test::run_for(50ms);
  }

  std::shared_ptr<WebWindow> open(WindowSpec spec) {
    auto window = windows_->create(spec);
    EXPECT_TRUE(window) << (window ? "" : window.error());
    if (!window) return nullptr;
    EXPECT_TRUE(wait_loaded(**window, resolve_address(spec.address).value_or("")));
    return *window;
  }

  std::vector<Caller> callers_of(std::string_view command) {
    std::lock_guard lock(seen_.mutex);
    std::vector<Caller> out;
    for (std::size_t i = 0; i < seen_.commands.size(); ++i)
      if (seen_.commands[i] == command) out.push_back(seen_.callers[i]);
    return out;
  }

  pelmo_test::DesktopSession* session_ = nullptr;
  pelmo_test::TestPages pages_{{{"/index.html", kOwnIndex}, {"/frame.html", kOwnFrame}, {"/plain.html", kOwnPlain}}};
  Seen seen_;
  LayerOptions base_;  // the stub admission and dispatch, for windows over other pages
  std::unique_ptr<Windows> windows_;
};

std::string js_string(std::string_view s) {
  std::string out;
  pelmo_core::json::append_string(out, s);
  return out;
}

// A call from page script; its outcome as {"ok":value} or {"error":text}.
std::string invoke(WebWindow& window, std::string_view command, std::string_view args = "{}") {
  // Serialised in the page: values that cross to this process may come back with their keys reordered.
  auto result = run_in_page(window, fmt::format(R"(
    try {{ return JSON.stringify({{ ok: await window.__PELMO__.core.invoke({}, {}) }}); }}
    catch (e) {{ return JSON.stringify({{ error: e instanceof Error ? e.message : "not an Error: " + String(e) }}); }})",
                                                 js_string(command), args));
  if (!result) return "script failed: " + result.error();
  auto text = pelmo_core::json::parse(*result);
  return text && text->as_string() ? *text->as_string() : "not a text: " + *result;
}

TEST_F(WindowBridge, AnOwnPageCallsAGrantedCommandAndGetsItsReply) {
  auto main = open({.label = "main", .address = "index.html", .title = "Pelmo"});
  ASSERT_TRUE(main);
  EXPECT_EQ(main->url(), "pelmo://shell.invalid/index.html");
  EXPECT_EQ(main->title(), "Pelmo");
  EXPECT_EQ(pelmo_test::page_text(*main).substr(0, 18), "the own index page");
  EXPECT_EQ(invoke(*main, "granted", R"({a: 1, b: ["x"], c: null})"), R"({"ok":{"echo":{"a":1,"b":["x"],"c":null}}})");
  auto callers = callers_of("granted");
  ASSERT_EQ(callers.size(), 1u);
  EXPECT_EQ(callers[0].window_label, "main");
  EXPECT_EQ(callers[0].webview_label, "main");
  EXPECT_EQ(callers[0].url, "pelmo://shell.invalid/index.html");
  EXPECT_TRUE(callers[0].main_frame);
  // A module command of the layer, through the same admission.
  EXPECT_EQ(invoke(*main, "plugin:window|title"), R"({"ok":"Pelmo"})");
  auto shot = pelmo_test::screenshot(*main, "window-own-page");
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_GT(std::filesystem::file_size(*shot), 100u);
  auto whole = pelmo_test::screenshot_display("window-own-page-display");
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_GT(std::filesystem::file_size(*whole), 100u);
}

TEST_F(WindowBridge, RefusalsAndFailuresRejectWithTheirText) {
  auto main = open({.label = "main", .address = "index.html", .title = "Pelmo"});
  ASSERT_TRUE(main);
  EXPECT_EQ(invoke(*main, "ungranted"), R"({"error":"Command ungranted not allowed by ACL"})");
  EXPECT_EQ(invoke(*main, "plugin:dialog|message", R"({message: "hi"})"),
            R"({"error":"Command plugin:dialog|message not allowed by ACL"})");
  EXPECT_EQ(invoke(*main, "plugin:window|no_such"), R"({"error":"Command plugin:window|no_such not found"})");
  // Arguments that are not an object reach the shell as the page gave them.
  EXPECT_EQ(invoke(*main, "granted", "[1, 2]"), R"({"ok":{"echo":[1,2]}})");
  EXPECT_EQ(invoke(*main, "granted", "7"), R"({"ok":{"echo":7}})");
  // An answer from another thread; only the first of two answers; a call nobody answers.
  EXPECT_EQ(invoke(*main, "slow"), R"({"ok":"late"})");
  EXPECT_EQ(invoke(*main, "twice"), R"({"ok":1})");
  EXPECT_EQ(invoke(*main, "dropped"), R"({"error":"the command ended without an answer"})");
}

TEST_F(WindowBridge, AnIframeIsNotItsTopPage) {
  auto main = open({.label = "main", .address = "index.html", .title = "Pelmo"});
  ASSERT_TRUE(main);
  ASSERT_TRUE(run_until([&] { return !callers_of("granted-frame").empty(); }));
  auto callers = callers_of("granted-frame");
  ASSERT_EQ(callers.size(), 1u);
  EXPECT_EQ(callers[0].url, "pelmo://shell.invalid/frame.html");
  EXPECT_FALSE(callers[0].main_frame);
}

TEST_F(WindowBridge, ARemotePageIsSeenAtItsRealAddressWhateverItsScriptClaims) {
  pelmo_test::PageServer server(Pages{{"/", "<!doctype html><title>remote</title><p>remote page</p>"}});
  ASSERT_GT(server.port(), 0);
  auto main = open({.label = "main", .address = server.origin() + "/", .title = "Pelmo"});
  ASSERT_TRUE(main);
  EXPECT_EQ(invoke(*main, "granted"), R"({"error":"Command granted not allowed by ACL"})");
  // The page forges a call with an own address and a top flag of its own,
  // and replaces what it can of its world's view of itself.
  auto forged = run_in_page(*main, R"(
    history.replaceState(null, "", "/pelmo://shell.invalid/index.html");
    const answer = new Promise(resolve => window.addEventListener("pelmo:reply", e => resolve(e.detail), { once: true }));
    window.dispatchEvent(new CustomEvent("pelmo:invoke", { detail: JSON.stringify({
      id: 1e9, cmd: "granted-forged", args: "{}", url: "pelmo://shell.invalid/index.html", top: true }) }));
    return JSON.parse(await answer);)");
  ASSERT_TRUE(forged) << forged.error();
  EXPECT_NE(forged->find("not allowed by ACL"), std::string::npos) << *forged;
  auto callers = callers_of("granted-forged");
  ASSERT_EQ(callers.size(), 1u);
  EXPECT_TRUE(callers[0].url.starts_with(server.origin() + "/")) << callers[0].url;
  EXPECT_FALSE(is_own_page(callers[0].url));
  auto grant = callers_of("granted");
  ASSERT_EQ(grant.size(), 1u);
  EXPECT_EQ(grant[0].url, server.origin() + "/");
}

TEST_F(WindowBridge, ARemotePageCannotLoadOrNavigateToTheOwnScheme) {
  pelmo_test::PageServer server(Pages{{"/", R"(<!doctype html><title>remote</title>
    <iframe id="f" src="pelmo://shell.invalid/plain.html"></iframe>)"}});
  auto main = open({.label = "main", .address = server.origin() + "/", .title = "Pelmo"});
  ASSERT_TRUE(main);
  auto fetched = run_in_page(*main, R"(
    try { await fetch("pelmo://shell.invalid/index.html"); return "loaded"; }
    catch (e) { return "refused"; })");
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(*fetched, R"("refused")");
  // The iframe got none of the own page (it would be a frame that calls).
  auto framed = run_in_page(*main, R"(
    const f = document.getElementById("f");
    try { return String(f.contentDocument && f.contentDocument.body && f.contentDocument.body.innerText); }
    catch (e) { return "no access"; })");
  ASSERT_TRUE(framed);
  EXPECT_EQ(framed->find("another own page"), std::string::npos) << *framed;
  // The page's own navigation to an own page is refused...
  ASSERT_TRUE(run_in_page(*main, R"(location.href = "pelmo://shell.invalid/index.html"; return 1;)"));
  pelmo_test::run_for(500ms);
  EXPECT_EQ(main->url(), server.origin() + "/");
  // ...and the shell's own goes through.
  ASSERT_TRUE(main->navigate("pelmo://shell.invalid/index.html"));
  EXPECT_TRUE(wait_loaded(*main, "pelmo://shell.invalid/index.html"));
  EXPECT_EQ(invoke(*main, "granted"), R"({"ok":{"echo":{}}})");
}

TEST_F(WindowBridge, PopupsAreRefused) {
  pelmo_test::PageServer server(Pages{{"/", "<!doctype html><title>remote</title>"}, {"/pop", "popup"}});
  auto main = open({.label = "main", .address = server.origin() + "/", .title = "Pelmo"});
  ASSERT_TRUE(main);
  auto opened = run_in_page(*main, R"(return String(window.open("/pop", "_blank"));)");
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, R"("null")");
  auto link = run_in_page(*main, R"(
    const a = document.createElement("a"); a.href = "/pop"; a.target = "_blank";
    document.body.appendChild(a); a.click(); return 1;)");
  ASSERT_TRUE(link);
  pelmo_test::run_for(500ms);
  EXPECT_EQ(windows_->all().size(), 1u);
  for (const std::string& target : server.requests()) EXPECT_NE(target, "/pop");
  EXPECT_EQ(main->url(), server.origin() + "/");
}

TEST_F(WindowBridge, APrivateWindowHasTheGlobalObjectAndItsInitScriptInEveryDocument) {
  pelmo_test::PageServer server(Pages{{"/", "<!doctype html><title>device</title><form><input name=u></form>"},
                                 {"/next", "<!doctype html><title>next</title><iframe src=\"/\"></iframe>"}});
  WindowSpec spec{.label = "device-0", .address = server.origin() + "/", .title = "Device", .width = 640,
                  .height = 480, .private_context = true};
  // The device launch's form: top frame only, at the device's origin, in a world of its own.
  spec.init_scripts.push_back({.source = "const seen = String(typeof window.__PELMO__);"
                                         "document.addEventListener('DOMContentLoaded', () => {"
                                         "  document.documentElement.dataset.filled = seen; });",
                               .all_frames = false,
                               .allowed = {server.origin()},
                               .world = "pelmo-device"});
  auto device = open(spec);
  ASSERT_TRUE(device);
  const char* probe = R"(
    const api = window.__PELMO__;
    return [typeof api.core.invoke, typeof api.dialog.message, typeof api.process.exit,
            typeof api.updater.check, document.documentElement.dataset.filled || "none"];)";
  // The isolated world has no global object of the page's.
  EXPECT_EQ(run_in_page(*device, probe).value_or("failed"), R"(["function","function","function","function","undefined"])");
  ASSERT_TRUE(device->navigate(server.origin() + "/next"));
  ASSERT_TRUE(wait_loaded(*device, server.origin() + "/next"));
  EXPECT_EQ(run_in_page(*device, probe).value_or("failed"), R"(["function","function","function","function","undefined"])");
  // Not in the frame: the script is for the top frame only; the frame still gets the global object.
  ASSERT_TRUE(run_until([&] {
    auto r = run_in_page(*device, "const d = frames[0].document; return d.readyState === 'complete';");
    return r && *r == "true";
  }));
  EXPECT_EQ(run_in_page(*device, R"(
    const w = frames[0];
    return [typeof w.__PELMO__.core.invoke, w.document.documentElement.dataset.filled || "none"];)")
                .value_or("failed"),
            R"(["function","none"])");
  // The same script for another port of the same host does not run.
  WindowSpec other = spec;
  other.label = "device-1";
  other.init_scripts[0].allowed = {"http://127.0.0.1:1"};
  auto elsewhere = open(other);
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(run_in_page(*elsewhere, "return document.documentElement.dataset.filled || 'none';"), R"("none")");
  // A device window may call nothing here.
  EXPECT_EQ(invoke(*device, "plugin:window|title"), R"({"error":"Command plugin:window|title not allowed by ACL"})");
}

TEST_F(WindowBridge, EventsGoFromPageToPage) {
  auto main = open({.label = "main", .address = "index.html", .title = "Pelmo"});
  auto tools = open({.label = "tools", .address = "plain.html", .title = "WinBox"});
  ASSERT_TRUE(main && tools);
  const char* listen = R"(
    window.got = [];
    window.stop = await window.__PELMO__.event.listen("ping", e => window.got.push(e.payload));
    return 1;)";
  ASSERT_TRUE(run_in_page(*tools, listen));
  ASSERT_TRUE(run_in_page(*main, listen));
  EXPECT_EQ(invoke(*main, "plugin:event|emit", R"({event: "ping", payload: {n: 1, text: "</script> "}})"),
            R"({"ok":null})");
  EXPECT_EQ(invoke(*main, "plugin:event|emit_to", R"({target: "main", event: "ping", payload: 2})"), R"({"ok":null})");
  EXPECT_EQ(invoke(*main, "plugin:event|emit", R"({event: "other", payload: 3})"), R"({"ok":null})");
  auto got = [](WebWindow& w) { return run_in_page(w, "return JSON.stringify(window.got);").value_or("failed"); };
  EXPECT_TRUE(run_until([&] { return got(*main) == R"("[{\"n\":1,\"text\":\"</script> \"},2]")"; }, 5s))
      << got(*main);
  EXPECT_EQ(got(*tools), R"("[{\"n\":1,\"text\":\"</script> \"}]")");
  // After unlistening, nothing more arrives.
  ASSERT_TRUE(run_in_page(*tools, "await window.stop(); return 1;"));
  EXPECT_EQ(invoke(*main, "plugin:event|emit", R"({event: "ping", payload: 4})"), R"({"ok":null})");
  EXPECT_TRUE(run_until([&] { return got(*main).find(",4]") != std::string::npos; }, 5s));
  EXPECT_EQ(got(*tools), R"("[{\"n\":1,\"text\":\"</script> \"}]")");
}

TEST_F(WindowBridge, TheBuiltInPagesCallThroughTheBridgeFromTheOwnOrigin) {
  LayerOptions built_in = base_;
  built_in.pages = pelmo_desktop::built_in_pages();
  windows_ = std::make_unique<Windows>(std::move(built_in));
  auto main = open({.label = "main", .address = "pelmo://shell.invalid/index.html", .title = "Pelmo"});
  auto tools = open({.label = "tools", .address = "tools.html", .title = "WinBox"});
  ASSERT_TRUE(main && tools);
  // Each page's own script found the global object and made its first call.
  ASSERT_TRUE(run_until([&] { return !callers_of("current").empty() && !callers_of("tools_get").empty(); }));
  auto current = callers_of("current");
  EXPECT_EQ(current[0].window_label, "main");
  EXPECT_EQ(current[0].url, "pelmo://shell.invalid/index.html");
  EXPECT_TRUE(current[0].main_frame);
  auto tools_get = callers_of("tools_get");
  EXPECT_EQ(tools_get[0].window_label, "tools");
  EXPECT_EQ(tools_get[0].url, "pelmo://shell.invalid/tools.html");
  ASSERT_TRUE(pelmo_test::screenshot(*main, "window-connect-page"));
  ASSERT_TRUE(pelmo_test::screenshot(*tools, "window-tools-page"));
}

TEST_F(WindowBridge, WindowsAreFoundByLabelUntilTheyClose) {
  auto main = open({.label = "main", .address = "index.html", .title = "Pelmo"});
  ASSERT_TRUE(main);
  EXPECT_FALSE(windows_->create({.label = "main", .address = "plain.html"}));
  auto tools = open({.label = "tools", .address = "plain.html", .title = "WinBox", .width = 560, .height = 360,
                     .min_width = 460, .min_height = 300});
  ASSERT_TRUE(tools);
  EXPECT_EQ(windows_->find("tools"), tools);
  EXPECT_TRUE(run_until([&] { return tools->inner_size().width == 560 && tools->inner_size().height == 360; }));
  tools->resize(100, 100);
  EXPECT_TRUE(run_until([&] { return tools->inner_size().width == 460; }, 5s));
  EXPECT_FALSE(windows_->create({.label = "bad", .address = "http://[::1"}));
  tools->close();
  EXPECT_TRUE(tools->closed());
  EXPECT_EQ(windows_->find("tools"), nullptr);
  EXPECT_TRUE(run_until([&] { return windows_->all().size() == 1; }));
  EXPECT_EQ(tools->url().empty(), false);
  EXPECT_FALSE(tools->navigate("index.html"));
  // Work from another thread reaches the windows through the main loop.
  bool posted = false;
  std::thread([&] { post_to_main([&] { posted = windows_->find("main") != nullptr; }); }).join();
  EXPECT_TRUE(run_until([&] { return posted; }));
}

// The program's own loop: setup runs once it is ready, windows join the
// application, and quit() ends the loop from a posted job.
TEST(Application, RunsTheLoopWithItsWindowsUntilQuit) {
  if (!pelmo_test::DesktopSession::get())
    GTEST_SKIP() << "needs a display: " << pelmo_test::DesktopSession::unavailable_reason();
  pelmo_test::TestPages pages(Pages{{"/index.html", "<!doctype html><p>own</p>"}});
  LayerOptions options;
  options.pages = pages.table();
  Application app("org.pelmo.desktop.test", std::move(options));
  std::string seen;
  // A loop that does not end fails the test rather than hanging it.
  guint guard = g_timeout_add_seconds(60, [](gpointer) -> gboolean { std::abort(); }, nullptr);
  int status = app.run([&](Application& a) {
    auto main = a.windows().create({.label = "main", .address = "index.html", .title = "Pelmo"});
    ASSERT_TRUE(main);
    EXPECT_NE(gtk_window_get_application((*main)->gtk_window()), nullptr);
    g_signal_connect(a.windows().find("main")->web_view(), "load-changed",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                       if (event != WEBKIT_LOAD_FINISHED) return;
                       *static_cast<std::string*>(data) = webkit_web_view_get_uri(view);
                       auto* application = static_cast<Application*>(
                           g_object_get_data(G_OBJECT(view), "pelmo-test-application"));
                       std::thread([application] { post_to_main([application] { application->quit(); }); }).detach();
                     }),
                     &seen);
    g_object_set_data(G_OBJECT(a.windows().find("main")->web_view()), "pelmo-test-application", &a);
  });
  g_source_remove(guard);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(seen, "pelmo://shell.invalid/index.html");
}

}  // namespace
