// The launch_device command against the real daemon with saved device
// accounts (and a scripted server for kits no daemon sends): its refusals in
// order, WinBox started as a fake program that records what it got and reads
// the clipboard as another program, and device windows.
#include "tools/launch_device.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "command.h"
#include "data_home.h"
#include "desktop_session.h"
#include "gtk_driver.h"
#include "outside_clipboard.h"
#include "proxy_environment.h"
#include "json/writer.h"
#include "launch_server.h"
#include "scripted_http.h"
#include "commands/shell_runtime.h"
#include "temp_dir.h"
#include "window/clipboard.h"
#include "window/windows.h"

namespace pelmo_desktop::tools {
namespace {

using namespace std::chrono_literals;
using Answer = std::expected<std::string, std::string>;

// Has the form the launch accepts, 64 hexadecimal digits, so a refusal in a test that uses it has
// another cause.
const std::string kTicket(64, 'c');

// Runs the launch on the shell's runtime and waits here for its answer. The coroutine refers to
// this function's locals, which works because the function does not return before the promise is
// set, and setting it is the coroutine's last use of them.
Answer run_launch(LaunchCall call, LaunchSeams seams = {}) {  // no window opens without an opener
  std::promise<Answer> done;
  auto result = done.get_future();
  boost::asio::co_spawn(
      shell_runtime().context(),
      [&]() -> boost::asio::awaitable<void> {
        // Made before the co_await, whose temporaries g++ 12 moves byte by byte.
        auto launch = launch_device(std::move(call), std::move(seams));
        auto outcome = co_await std::move(launch);
        // As the page reads it: the failure as its text.
        done.set_value(outcome ? Answer(std::move(*outcome)) : Answer(std::unexpected(outcome.error().to_string())));
      },
      boost::asio::detached);
  // This thread runs the GTK loop when there is one: the launch hands the
  // clipboard and its windows to it.
  if (pelmo_test::DesktopSession::get() != nullptr)
    pelmo_test::run_until([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  // With a session the result is normally ready by now; without one this call does the waiting.
  return result.get();
}

// A file that is missing or cannot be opened reads as an empty string, which winbox_args() relies
// on when the program has not run.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A 200 answer holding `kit` (a JSON object).
std::string granted(const nlohmann::json& kit) {
  const std::string body = kit.dump();
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                     body.size(), body);
}

// A null user name means a device without an account, while an empty one is refused as a name that
// cannot be passed on. Likewise a null or empty password is a case of its own, so the defaults are
// null and not "".
nlohmann::json kit(std::string address, std::string purpose, nlohmann::json username = nullptr,
                   nlohmann::json password = nullptr, nlohmann::json access = nullptr) {
  return {{"device_id", 1}, {"name", "core-1"},     {"address", address},   {"purpose", purpose},
          {"access", access}, {"kind", nullptr}, {"username", username}, {"password", password}};
}

class LaunchDevice : public ::testing::Test {
 protected:
  // A fake WinBox that writes its arguments one a line, its environment, and
  // what another program reads from the clipboard, into files beside it.
  std::filesystem::path fake_winbox() {
    const auto program = dir_.path() / "WinBox";
    // The clipboard and the environment are written before the arguments, and the arguments go to
    // args.tmp and are renamed when complete. Once args.out exists, all three files can be read.
    // The temporary stream closes at the end of this statement, before the file is made executable
    // and started.
    std::ofstream(program) << "#!/bin/sh\n"
                              "d=$(dirname \"$0\")\n"
                              "env > \"$d/env.out\"\n"
                              "xclip -selection clipboard -o > \"$d/clip.out\" 2>/dev/null\n"
                              "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$d/args.tmp\"\n"
                              "mv \"$d/args.tmp\" \"$d/args.out\"\n";
    ::chmod(program.c_str(), 0755);
    return program;
  }
  // Names the program in the tools file of the test's own data folder, where the launch looks it
  // up. The program need not exist: one test names a missing path on purpose.
  void use_winbox(const std::filesystem::path& program) {
    std::string text;
    pelmo_core::json::Writer(text).begin_object().key("winbox_path").string(program.string()).end_object();
    home_.write_tools_file(text);
  }
  // Waits for the fake WinBox to have written its arguments; empty when it did not.
  std::string winbox_args() {
    // The launch answers without waiting for the program to finish, so its output has to be
    // awaited, for at most 10 seconds.
    pelmo_test::run_until([&] { return std::filesystem::exists(dir_.path() / "args.out"); }, 10s);
    return read_all(dir_.path() / "args.out");
  }

  // Started before the data folder of the test's own: the session sets its own.
  pelmo_test::DesktopSession* session_ = pelmo_test::DesktopSession::get();
  pelmo_test::DataHome home_;
  pelmo_test::TempDir dir_;
};

// The rows follow the order of the checks: page, ticket, server, address, user name, purpose, and
// last whether WinBox is there. The first row has a bad page and a bad ticket and gets the page's
// text; the row with ssh has a user name of 128 characters, the longest accepted, and so gets as
// far as the purpose.
TEST_F(LaunchDevice, RefusalsInTheirOrder) {
  // A path with nothing behind it, so that the last row ends at the search for WinBox and starts
  // no program.
  use_winbox(dir_.path() / "not-there");
  struct Case {
    std::string page;
    std::string ticket;
    std::string server_answer;  // empty: nothing may be sent
    std::string text;
  };
  const std::string refused_404 =
      "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n"
      R"({"error":"This launch ticket is unknown, used or expired. Try the launch again."})";
  // The ticket rows miss the form by one step each: 63 and 65 characters, a g after 63 good
  // digits, and 62 digits plus a letter that takes two bytes in UTF-8, which makes 64 bytes but
  // not 64 hexadecimal digits.
  const Case cases[] = {
      {"file:///home/u/page.html", "short", "", "Only the server's page can open devices."},
      {"data:text/html,<p>x</p>", kTicket, "", "Only the server's page can open devices."},
      {"about:blank", kTicket, "", "Only the server's page can open devices."},
      {"pelmo://shell.invalid/index.html", kTicket, "", "Only the server's page can open devices."},
      {"not an address", kTicket, "", "Only the server's page can open devices."},
      {"http://S/", std::string(63, 'a'), "", "That is not a launch ticket."},
      {"http://S/", std::string(65, 'a'), "", "That is not a launch ticket."},
      {"http://S/", std::string(63, 'a') + "g", "", "That is not a launch ticket."},
      {"http://S/", std::string(62, 'a') + "\u00e4", "", "That is not a launch ticket."},
      {"http://S/", kTicket, refused_404, "This launch ticket is unknown, used or expired. Try the launch again."},
      {"http://S/", kTicket, granted(kit("-router", "winbox")), "-router is not an address that can be opened."},
      {"http://S/", kTicket, granted(kit("[fe80::1]", "web")), "[fe80::1] is not an address that can be opened."},
      {"http://S/", kTicket, granted(kit("10.0.0.1", "winbox", "")), "The saved user name cannot be passed on safely."},
      {"http://S/", kTicket, granted(kit("10.0.0.1", "winbox", std::string(129, 'u'))),
       "The saved user name cannot be passed on safely."},
      {"http://S/", kTicket, granted(kit("10.0.0.1", "web", "-admin")), "The saved user name cannot be passed on safely."},
      {"http://S/", kTicket, granted(kit("10.0.0.1", "web", "ad\tmin")), "The saved user name cannot be passed on safely."},
      {"http://S/", kTicket, granted(kit("10.0.0.1", "web", "ad\nmin")), "The saved user name cannot be passed on safely."},
      {"http://S/", kTicket, granted(kit("10.0.0.1", "web", "ad\u0085min")),
       "The saved user name cannot be passed on safely."},
      {"http://S/", kTicket, granted(kit("10.0.0.1", "ssh", std::string(128, 'u'))), "Unknown launch: ssh"},
      {"http://S/", kTicket, granted(kit("10.0.0.1", "WinBox")), "Unknown launch: WinBox"},
      {"http://S/", kTicket, granted(kit("10.0.0.1", "winbox", "admin")),
       "WinBox was not found on this computer. Set where it is in Appearance > Where WinBox is."},
  };
  for (const auto& c : cases) {
    // Rows that must be refused before anything is sent still get a listening server, so that a
    // request sent by mistake would be counted below.
    pelmo_test::ScriptedHttp server(c.server_answer.empty() ? "HTTP/1.1 500 No\r\n\r\n" : c.server_answer);
    std::string page = c.page;
    if (auto at = page.find("//S/"); at != std::string::npos) page.replace(at, 4, "//127.0.0.1:" + std::to_string(server.port()) + "/map");
    auto answer = run_launch({page, c.ticket, std::nullopt});
    ASSERT_FALSE(answer) << c.page << " " << c.text;
    EXPECT_EQ(answer.error(), c.text) << page;
    EXPECT_EQ(server.requests().size(), c.server_answer.empty() ? 0u : 1u) << c.text;
  }
}

TEST_F(LaunchDevice, ThePageOriginIsWhereTheTicketGoes) {
  // The unknown purpose ssh ends the launch right after the ticket is redeemed, so nothing is
  // opened or started while the request itself is examined.
  pelmo_test::ScriptedHttp server(granted(kit("10.0.0.1", "ssh")));
  // Query, fragment, path and the case of the scheme must not change where the ticket goes; the
  // loop below expects the same request line and Host for both pages.
  const std::string pages[] = {
      fmt::format("http://127.0.0.1:{}/?token=abc#map", server.port()),
      fmt::format("HTTP://127.0.0.1:{}/a/b", server.port()),
  };
  for (const auto& page : pages) {
    auto answer = run_launch({page, kTicket, std::string("tok")});
    EXPECT_EQ(answer.error(), "Unknown launch: ssh") << page;
  }
  for (const auto& request : server.requests()) {
    EXPECT_TRUE(request.starts_with("POST /api/launch/redeem HTTP/1.1\r\n")) << request;
    EXPECT_NE(request.find(fmt::format("\r\nHost: 127.0.0.1:{}\r\n", server.port())), std::string::npos) << request;
    EXPECT_NE(request.find("\r\nAuthorization: Bearer tok\r\n"), std::string::npos) << request;
  }
  // An https page (never one of the tunnel's) cannot be reached over plain HTTP.
  auto https = run_launch({fmt::format("https://127.0.0.1:{}/", server.port()), kTicket, std::nullopt});
  EXPECT_TRUE(https.error().starts_with("Could not reach the server: ")) << https.error();
}

TEST_F(LaunchDevice, WinBoxGetsTheAddressAndUserNameAndTheClipboardThePassword) {
  if (session_ == nullptr) GTEST_SKIP() << pelmo_test::DesktopSession::unavailable_reason();
  if (!pelmo_test::have_xclip()) GTEST_SKIP() << "this test reads the clipboard with xclip (scripts/setup.sh --tests)";
  use_winbox(fake_winbox());
  pelmo_test::LaunchServer server;
  // Spaces, quotes, a dollar sign, a backslash and a letter outside ASCII would come out changed
  // if a shell or a careless quoting step stood between the launch and the program.
  const std::string password = "pa$$ \"w\u00f6rd\" \\";
  const std::string user = "ad min \"\u00e9\"";
  const auto device = server.device("core-1", "127.0.0.7", user, password);
  // The password is held for 2.5 seconds here in place of the usual 30; the answer's text still
  // names 30.
  auto answer = run_launch({server.origin() + "/", server.ticket(device, "winbox"), server.token()},
                           {.open_window = {}, .clipboard_hold = 2500ms});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "WinBox is opening core-1 as " + user +
                         " (the full account). The password is on the clipboard for 30 seconds: paste it into WinBox.");
  // Exactly two arguments: a password on the command line would show up as a third line.
  EXPECT_EQ(winbox_args(), "127.0.0.7\n" + user + "\n");
  // xclip writes what it read without a line feed of its own.
  EXPECT_EQ(read_all(dir_.path() / "clip.out"), password);
  // This piece is in the password but not in the user name, so finding it would mean the password
  // was passed in the environment.
  EXPECT_EQ(read_all(dir_.path() / "env.out").find("w\u00f6rd"), std::string::npos);
  // Longer than the 2.5 seconds of the hold, so the clipboard must be empty again by now.
  pelmo_test::run_for(3s);
  EXPECT_EQ(pelmo_test::outside_clipboard(), std::nullopt);

  // A device without an account: WinBox at its login screen, the clipboard untouched.
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "mine", -1);
  // The file of the first run has to go, or winbox_args() would return at once with the old
  // arguments.
  std::filesystem::remove(dir_.path() / "args.out");
  // No user name and no password: WinBox gets the address alone, and the IPv6 address goes to it
  // without brackets.
  const auto bare = server.device("edge-2", "fe80::2");
  answer = run_launch({server.origin() + "/", server.ticket(bare, "winbox"), server.token()});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "WinBox is opening edge-2 at its login screen.");
  EXPECT_EQ(winbox_args(), "fe80::2\n");
  EXPECT_EQ(read_all(dir_.path() / "clip.out"), "mine");
}

// The user name still goes to WinBox, but without a password the answer speaks of the login screen
// and not of an account. The name has 128 characters, the longest that is accepted.
TEST_F(LaunchDevice, AUserNameWithAnEmptyPasswordCopiesNothing) {
  use_winbox(fake_winbox());
  pelmo_test::ScriptedHttp server(granted(kit("10.0.0.1", "winbox", std::string(128, 'u'), "", "read")));
  auto answer = run_launch({server.origin() + "/", kTicket, std::nullopt});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "WinBox is opening core-1 at its login screen.");
  EXPECT_EQ(winbox_args(), "10.0.0.1\n" + std::string(128, 'u') + "\n");
}

TEST_F(LaunchDevice, AWinBoxThatCannotStartIsTheSystemsText) {
  const auto program = dir_.path() / "WinBox";
  // The file exists, so the search for WinBox succeeds; it has no execute permission, so the start
  // fails and the system's own words reach the page.
  std::ofstream(program) << "not a program";
  ::chmod(program.c_str(), 0644);
  use_winbox(program);
  pelmo_test::ScriptedHttp server(granted(kit("10.0.0.1", "winbox", "admin")));
  auto answer = run_launch({server.origin() + "/", kTicket, std::nullopt});
  EXPECT_EQ(answer.error(), "Could not start " + program.string() + ": Permission denied");
}

TEST_F(LaunchDevice, AWinBoxThatCannotStartTakesThePasswordOffTheClipboardAtOnce) {
  if (session_ == nullptr) GTEST_SKIP() << pelmo_test::DesktopSession::unavailable_reason();
  if (!pelmo_test::have_xclip()) GTEST_SKIP() << "this test reads the clipboard with xclip (scripts/setup.sh --tests)";
  const auto program = dir_.path() / "WinBox";
  std::ofstream(program) << "not a program";
  ::chmod(program.c_str(), 0644);
  use_winbox(program);
  pelmo_test::LaunchServer server;
  const auto device = server.device("core-1", "127.0.0.7", "admin", "pa55word");
  // No seams are given, so the usual hold of 30 seconds applies and the password can only be gone
  // within the 2 seconds below if the failed start removes it.
  auto answer = run_launch({server.origin() + "/", server.ticket(device, "winbox"), server.token()});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Could not start " + program.string() + ": Permission denied");
  // Well within the 30 seconds it would otherwise stay.
  EXPECT_TRUE(pelmo_test::run_until([] { return pelmo_test::outside_clipboard() == std::nullopt; }, 2s));
}

// Replaces the opening of windows with a recorder, so that label, address, title, size and script
// can be compared without loading a device's page.
TEST_F(LaunchDevice, DeviceWindowsAreNumberedTitledAndSignedInOnlyWithAnAccount) {
  if (session_ == nullptr) GTEST_SKIP() << pelmo_test::DesktopSession::unavailable_reason();
  std::vector<DeviceWindow> opened;
  std::string refusal;
  LaunchSeams seams{.open_window = [&](const DeviceWindow& w) -> std::expected<void, std::string> {
    // The launch only lends the window description for the call, so it is copied field by field
    // and the script is built anew from its text.
    DeviceWindow copy{w.label, w.url, w.title, w.width, w.height, w.device_origin, std::nullopt};
    if (w.fill_script) copy.fill_script.emplace(std::string(w.fill_script->view()));
    opened.push_back(std::move(copy));
    // The window is recorded before the refusal, so that the number used up by a failed window can
    // be checked at the end.
    if (!refusal.empty()) return std::unexpected(refusal);
    return {};
  }};
  struct Case {
    nlohmann::json kit;
    std::string answer;
    std::string url, title;
    bool script;
  };
  // The third row has a user name but a null password: the answer and title are those of an
  // account, but there is no script to fill the form.
  const Case cases[] = {
      {kit("10.0.0.1", "web"), "core-1 opened in its own window at its login page.", "http://10.0.0.1/",
       "core-1 \u00b7 10.0.0.1", false},
      {kit("fe80::1", "web", "admin", "pw", "read"), "core-1 opened in its own window, signed in as admin (the read-only account).",
       "http://[fe80::1]/", "core-1 \u00b7 fe80::1 \u00b7 read-only", true},
      {kit("router.lan", "web", "admin", nullptr, "full"),
       "core-1 opened in its own window, signed in as admin (the full account).", "http://router.lan/",
       "core-1 \u00b7 router.lan", false},
  };
  for (const auto& c : cases) {
    pelmo_test::ScriptedHttp server(granted(c.kit));
    auto answer = run_launch({server.origin() + "/", kTicket, std::nullopt}, seams);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, c.answer);
    const auto& w = opened.back();
    EXPECT_EQ(w.url, c.url);
    EXPECT_EQ(w.title, c.title);
    EXPECT_EQ(w.width, 1200);
    EXPECT_EQ(w.height, 820);
    EXPECT_EQ(w.device_origin + "/", c.url);
    EXPECT_EQ(w.fill_script.has_value(), c.script) << c.url;
    if (w.fill_script) {
      EXPECT_NE(w.fill_script->view().find(R"(var origin = "http://[fe80::1]", user = "admin", password = "pw";)"),
                std::string::npos);
    }
  }
  // One number each, in order, also for a window that does not open.
  refusal = "no room";
  pelmo_test::ScriptedHttp server(granted(kit("10.0.0.1", "web")));
  auto failed = run_launch({server.origin() + "/", kTicket, std::nullopt}, seams);
  EXPECT_EQ(failed.error(), "Could not open a window: no room");
  refusal.clear();
  ASSERT_TRUE(run_launch({server.origin() + "/", kTicket, std::nullopt}, seams));
  // Three from the table, the one that was refused and the one after it.
  ASSERT_EQ(opened.size(), 5u);
  // Numbering goes on across launches in the process, and other tests may have used some, so the
  // first number is read from the label: device-4 gives 4, and the next must be device-5.
  const auto first = std::stoul(opened[0].label.substr(std::string("device-").size()));
  for (std::size_t i = 0; i < opened.size(); ++i) EXPECT_EQ(opened[i].label, fmt::format("device-{}", first + i));
}

std::string page(std::string_view html) {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
                     "Connection: close\r\n\r\n{}",
                     html.size(), html);
}

// Loading a page brings GET requests as well; a sign-in is a POST, so only those are kept.
std::vector<std::string> posts(const pelmo_test::ScriptedHttp& server) {
  std::vector<std::string> out;
  for (const auto& r : server.requests())
    if (r.starts_with("POST ")) out.push_back(r);
  return out;
}

// The device's own login page, on port 80 of a loopback address as a device
// would serve it, frames another site's login form: only the device's top
// frame is filled, once, and submitted.
TEST_F(LaunchDevice, ADeviceWindowSignsInOnceAtTheDevicesOwnOrigin) {
  if (session_ == nullptr) GTEST_SKIP() << pelmo_test::DesktopSession::unavailable_reason();
  const std::string form =
      R"(<form method="post" action="/login"><input type="text" name="name"><input type="password" name="pass"></form>)";
  pelmo_test::ScriptedHttp other(page(form));
  const std::string address = fmt::format("127.0.{}.{}", 80 + ::getpid() % 100, 1 + ::getpid() % 250);
  pelmo_test::ScriptedHttp device(
      page(fmt::format(R"(<!doctype html><p>Sign in</p>{}<iframe src="{}/"></iframe>)", form, other.origin())), false,
      address, 80);
  // Binding port 80 may need rights the test does not have, or the port may be taken; the test is
  // then skipped.
  if (!device.listening()) GTEST_SKIP() << "the device's page is on port 80: " << device.error();

  pelmo_test::LaunchServer server;
  const auto id = server.device("core-web", address, "admin", "s3cret&x=1");
  // Made after the servers and so destroyed before them: the pages they serve do not outlive their
  // server in a window.
  window::Windows windows(window::LayerOptions{});
  auto answer = run_launch({server.origin() + "/", server.ticket(id, "web"), server.token()},
                           {.open_window = [&](const DeviceWindow& w) { return open_device_window(windows, w); }});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "core-web opened in its own window, signed in as admin (the full account).");
  pelmo_test::run_until([&] { return !posts(device).empty(); }, 20s);
  // The answer to the sign-in is the login page again: it stays as it is.
  pelmo_test::run_for(2s);
  const auto signed_in = posts(device);
  ASSERT_EQ(signed_in.size(), 1u);
  EXPECT_TRUE(signed_in[0].starts_with("POST /login HTTP/1.1\r\n")) << signed_in[0];
  // The & and = of the password arrive as %26 and %3D, so s3cret&x=1 stays one field and does not
  // add a field named x.
  EXPECT_TRUE(signed_in[0].ends_with("\r\n\r\nname=admin&pass=s3cret%26x%3D1")) << signed_in[0];
  // The frame must have been loaded for the next check to mean anything: a form that was not there
  // could not be submitted either.
  EXPECT_FALSE(other.requests().empty());
  EXPECT_TRUE(posts(other).empty());
  const auto opened = windows.all();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0]->label().starts_with("device-"));
  EXPECT_EQ(opened[0]->title(), "core-web \u00b7 " + address);
}

// With a proxy named for everything in the environment, the device window
// still reaches the device itself: the sign-in with the password goes to the
// device, never to the proxy, and the proxy's page is not what the window shows.
TEST_F(LaunchDevice, ADeviceWindowSignsInAtTheDeviceItselfWhateverProxyTheEnvironmentNames) {
  if (session_ == nullptr) GTEST_SKIP() << pelmo_test::DesktopSession::unavailable_reason();
  const std::string address = fmt::format("127.0.{}.{}", 80 + ::getpid() % 100, 1 + ::getpid() % 250);
  pelmo_test::ScriptedHttp device(
      page(R"(<!doctype html><p>Sign in</p><form method="post" action="/login"><input type="text" name="name"><input type="password" name="pass"></form>)"),
      false, address, 80);
  if (!device.listening()) GTEST_SKIP() << "the device's page is on port 80: " << device.error();
  pelmo_test::LaunchServer server;
  const auto id = server.device("core-web", address, "admin", "s3cret");
  // The ticket is fetched before the proxy is put in the environment, and the windows are made
  // after it, so the launch and the window run with the proxy named.
  const std::string ticket = server.ticket(id, "web");
  pelmo_desktop_test::ProxyEnvironment proxy;
  window::Windows windows(window::LayerOptions{});
  auto answer = run_launch({server.origin() + "/", ticket, server.token()},
                           {.open_window = [&](const DeviceWindow& w) { return open_device_window(windows, w); }});
  ASSERT_TRUE(answer) << answer.error();
  // Ends at the first sign of either outcome, so a request that goes to the proxy fails the test
  // without waiting the full 20 seconds.
  pelmo_test::run_until([&] { return !posts(device).empty() || !proxy.requests().empty(); }, 20s);
  EXPECT_TRUE(proxy.requests().empty()) << proxy.requests().front();
  const auto signed_in = posts(device);
  ASSERT_EQ(signed_in.size(), 1u);
  EXPECT_TRUE(signed_in[0].ends_with("\r\n\r\nname=admin&pass=s3cret")) << signed_in[0];
}

}  // namespace
}  // namespace pelmo_desktop::tools
