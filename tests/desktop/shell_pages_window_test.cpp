// The two built-in pages in real windows under Xvfb, wired to the shell's
// real commands and the real daemon: the connect page against an HTTPS daemon
// with accounts, the local engine in a namespace of its own, and the
// WinBox-location page with fake WinBox files, also as the daemon's page in
// the main window sees what it saved. Each state is also written as a
// light and a dark screenshot to $PELMO_TEST_BIN/desktop-screenshots/shell_pages/.
// Needs a display (skips with the reason without one); the local engine also
// needs root for its network namespace.
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include <fmt/format.h>

#include "accounts.h"
#include "child_process.h"
#include "daemon_server.h"
#include "data_home.h"
#include "desktop_session.h"
#include "commands/dispatch.h"
#include "gtk_driver.h"
#include "netns.h"
#include "page_driver.h"
#include "client/remote.h"
#include "shell/shell_commands.h"
#include "shell_window_test.h"
#include "temp_dir.h"
#include "tls/material.h"
#include "tools/tools_file.h"
#include "window/call_route.h"
#include "window/windows.h"

namespace pelmo_desktop {
namespace {

using namespace std::chrono_literals;
using pelmo_test::click;
using pelmo_test::has_class;
using pelmo_test::is_checked;
using pelmo_test::is_hidden;
using pelmo_test::text_of;
using pelmo_test::type_into;
using pelmo_test::value_of;
using window::WebWindow;

constexpr const char* kConnectPage = "pelmo://shell.invalid/index.html";
constexpr const char* kToolsPage = "pelmo://shell.invalid/tools.html";
// Set in the copy of this program that runs the local-engine test inside its namespace.
constexpr const char* kInNamespace = "PELMO_SHELL_PAGES_IN_NETNS";

// The status texts the connect page shows while a call is under way.
bool settled(const std::string& status) {
  return !status.empty() && status != "Checking the server certificate…" && status != "Testing…" &&
         status != "Starting the local engine…";
}

bool shots(WebWindow& window, const std::string& name) {
  return pelmo_test::screenshots_light_and_dark(window, "shell_pages/" + name);
}

// An environment variable set for the object's lifetime.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Windows over the built-in pages, grant table and the shell's own command
// bodies, with a desktop data folder of the test's own.
class ShellPagesWindow : public pelmo_test::ShellWindowTest {
 protected:
  void SetUp() override {
    ShellWindowTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // After the session, which points XDG_DATA_HOME at its own folder once.
    data_.emplace();
  }

  // Window "main" on the connect page, at the size the application settings give it.
  std::shared_ptr<WebWindow> open_connect_page() {
    auto main = windows_->create(
        window::WindowSpec{.label = "main", .address = "index.html", .title = "Pelmo", .width = 1240, .height = 820});
    EXPECT_TRUE(main) << (main ? "" : main.error());
    if (!main) return nullptr;
    EXPECT_TRUE(pelmo_test::wait_loaded(**main, kConnectPage));
    return *main;
  }

  // The connect page's status line once it no longer says that a call is under way.
  // A click has written its first message before the click returns, so an
  // earlier message is never taken for the answer.
  static std::string settled_status(WebWindow& page) { return pelmo_test::wait_text(page, "status", settled); }

  std::optional<pelmo_test::DataHome> data_;
};

TEST_F(ShellPagesWindow, TheConnectPageTrustsTheCertificateOnShowTestsAndConnectsToAnHttpsDaemon) {
  pelmo_test::DaemonServer daemon(pelmo_test::DaemonServer::Options{.tls = true, .accounts = true});
  pelmo_test::add_account(daemon, "ann", "admin", std::string("a good password"));
  const std::string token = pelmo_test::token_for(daemon, "bob", "viewer");
  const std::string https = fmt::format("https://127.0.0.1:{}", daemon.https()->port);
  const std::string http = fmt::format("http://127.0.0.1:{}", daemon.http().port);
  const std::string fingerprint = daemon.state().tls->fingerprint;
  // A saved session token is never handed to the page: it opens in user-name
  // mode. The certificate trusted before has since been renewed.
  std::string renewed_from = "AB";
  for (int i = 1; i < 32; ++i) renewed_from += ":AB";
  Remote saved{https, "ps_" + std::string(64, 'a'), "ann", {https, http}, {{https, renewed_from}}};
  ASSERT_TRUE(saved.save());

  auto page = open_connect_page();
  ASSERT_TRUE(page);
  EXPECT_EQ(pelmo_test::wait_text(*page, "recent", [](const std::string& t) { return !t.empty(); }),
            "Recent: " + https + http);
  EXPECT_EQ(value_of(*page, "api"), https);
  EXPECT_EQ(value_of(*page, "user"), "ann");
  EXPECT_EQ(value_of(*page, "token"), "");
  EXPECT_TRUE(is_hidden(*page, "by-token"));
  EXPECT_TRUE(is_hidden(*page, "cert"));
  EXPECT_EQ(text_of(*page, "status"), "");
  EXPECT_TRUE(shots(*page, "connect-filled"));

  // The first Test fetches the certificate, warns that it is not the one
  // trusted before, and stops until it is trusted.
  type_into(*page, "password", "a good password");
  click(*page, "test");
  EXPECT_EQ(settled_status(*page), "Compare the fingerprint, tick \"Trust this certificate\", then Test or Connect again.");
  EXPECT_TRUE(has_class(*page, "status", "error"));
  EXPECT_FALSE(is_hidden(*page, "cert"));
  EXPECT_EQ(text_of(*page, "cert-fp"), fingerprint);
  EXPECT_FALSE(is_checked(*page, "cert-trust"));
  EXPECT_FALSE(is_hidden(*page, "cert-warn"));
  EXPECT_EQ(text_of(*page, "cert-warn"),
            "This is not the certificate you trusted for this server before. Trust it only if it was renewed on the server.");
  EXPECT_TRUE(shots(*page, "connect-fingerprint"));

  // Ticked, the next Test signs in over the tunnel pinned to that certificate.
  click(*page, "cert-trust");
  EXPECT_EQ(text_of(*page, "status"), "");
  click(*page, "test");
  const std::string report = settled_status(*page);
  EXPECT_TRUE(std::regex_match(report, std::regex(R"(Reachable: 0 devices, up \d+ min, Pelmo \d+\.\d+\.\d+\. Signed in as ann \(administrator\)\.)")))
      << report;
  EXPECT_FALSE(has_class(*page, "status", "error"));
  EXPECT_TRUE(shots(*page, "connect-probe-report"));

  // A wrong token, pasted with quotes, a comma and capitals: cleaned in its
  // field, and the daemon's refusal shown as the shell words it.
  click(*page, "mode");
  EXPECT_FALSE(is_hidden(*page, "by-token"));
  const std::string wrong = "pt_" + std::string(64, 'e');
  type_into(*page, "token", " \"PT_" + std::string(64, 'E') + "\", ");
  click(*page, "test");
  EXPECT_EQ(settled_status(*page),
            "The server answered but did not accept this token. Make a token in Pelmo (your account > API tokens) "
            "or with \"pelmo token create\" on the server.");
  EXPECT_TRUE(has_class(*page, "status", "error"));
  EXPECT_EQ(value_of(*page, "token"), wrong);
  EXPECT_TRUE(shots(*page, "connect-wrong-token"));
  EXPECT_EQ(Remote::load(), saved) << "a test saves nothing";

  // Enter in the token field connects: the shell saves the server with the
  // fingerprint on show, and the window goes to the daemon's page.
  type_into(*page, "token", token);
  pelmo_test::focus(*page, "token");
  pelmo_test::press_key(*page, GDK_KEY_Return);
  ASSERT_TRUE(pelmo_test::wait_loaded(*page, "http://127.0.0.1:")) << page->url();
  const Remote now = Remote::load();
  EXPECT_EQ(now, (Remote{https, token, "ann", {https, http}, {{https, fingerprint}}}));
  // The daemon's page takes the token out of its address once it has read it.
  const std::string tunnel_page = page->url();
  EXPECT_EQ(tunnel_page.find(fmt::format(":{}/", daemon.http().port)), std::string::npos) << "through the tunnel";
  EXPECT_TRUE(pelmo_test::run_until([&] { return !pelmo_test::page_text(*page).empty(); }));
  EXPECT_TRUE(shots(*page, "connect-server-page"));

  // Shown again, the page fills from what was saved: token mode, and the
  // trusted certificate passes without a question.
  ASSERT_TRUE(page->navigate("index.html"));
  ASSERT_TRUE(pelmo_test::wait_loaded(*page, kConnectPage));
  EXPECT_EQ(pelmo_test::wait_text(*page, "recent", [](const std::string& t) { return !t.empty(); }),
            "Recent: " + https + http);
  EXPECT_EQ(value_of(*page, "token"), token);
  EXPECT_FALSE(is_hidden(*page, "by-token"));
  click(*page, "test");
  const std::string again = settled_status(*page);
  EXPECT_TRUE(again.starts_with("Reachable: 0 devices, up ") && again.ends_with(" Signed in as bob (read-only)."))
      << again;
  EXPECT_TRUE(is_checked(*page, "cert-trust"));
  EXPECT_TRUE(is_hidden(*page, "cert-warn"));
  EXPECT_TRUE(shots(*page, "connect-trusted"));

  // A recent plain address leaves the box on show until the next Test, which
  // goes to the daemon's HTTP listener with no certificate step.
  pelmo_test::run_in_page(*page, "document.querySelectorAll('#recent button')[1].click();");
  EXPECT_EQ(value_of(*page, "api"), http);
  EXPECT_FALSE(is_hidden(*page, "cert"));
  click(*page, "test");
  const std::string plain = settled_status(*page);
  EXPECT_TRUE(plain.starts_with("Reachable: ") && plain.ends_with(" Signed in as bob (read-only).")) << plain;
  EXPECT_TRUE(is_hidden(*page, "cert"));
}

// The in-process engine listens on its fixed address, 127.0.0.1:4178, so this
// test runs in a copy of this program inside a network namespace of its own,
// where nothing else can hold that port or be shown in its place.
TEST_F(ShellPagesWindow, RunTheLocalEngineStartsTheEngineHereAndShowsItsPage) {
  if (std::getenv(kInNamespace) == nullptr) {
    if (auto why = pelmo_test::netns_unavailable()) GTEST_SKIP() << *why;
    pelmo_test::Netns ns;
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    pelmo_test::TempDir logs;
    pelmo_test::ChildProcess copy({"/usr/bin/env", fmt::format("{}=1", kInNamespace), "ip", "netns", "exec", ns.name(),
                                   self, fmt::format("--gtest_filter={}.{}", test->test_suite_name(), test->name())},
                                  logs.path() / "copy.log");
    EXPECT_EQ(copy.wait_exit(120), 0) << copy.output();
    EXPECT_NE(copy.output().find("[  PASSED  ] 1 test."), std::string::npos) << copy.output();
    return;
  }

  // A server saved before: the engine takes its place, the user name stays.
  Remote saved{"http://127.0.0.1:9", "pt_" + std::string(64, 'b'), "ann", {"http://127.0.0.1:9"}, {}};
  ASSERT_TRUE(saved.save());
  auto page = open_connect_page();
  ASSERT_TRUE(page);
  EXPECT_EQ(pelmo_test::wait_text(*page, "recent", [](const std::string& t) { return !t.empty(); }),
            "Recent: http://127.0.0.1:9");
  click(*page, "local");
  ASSERT_TRUE(pelmo_test::wait_loaded(*page, "http://127.0.0.1:4178/")) << page->url() << " " << text_of(*page, "status");
  EXPECT_EQ(page->url(), "http://127.0.0.1:4178/");
  EXPECT_TRUE(shell_.local.is_running());
  EXPECT_EQ(Remote::load(), (Remote{"", "", "ann", {"http://127.0.0.1:9"}, {}}));
  EXPECT_TRUE(std::filesystem::exists(data_->data_dir() / "pelmo.sqlite"));
  EXPECT_TRUE(pelmo_test::run_until([&] { return !pelmo_test::page_text(*page).empty(); }));
  EXPECT_TRUE(shots(*page, "local-engine"));
}

TEST_F(ShellPagesWindow, TheWinboxPageShowsWhatIsFoundAndSavesOnlyOnSave) {
  for (const char* name : {"/opt/winbox/WinBox", "/opt/winbox/winbox"}) {
    if (std::filesystem::exists(name)) GTEST_SKIP() << name << " exists on this machine: WinBox is always found";
  }
  pelmo_test::TempDir files;
  // Only this folder is searched on PATH; it holds no WinBox yet.
  const auto bin = files.path() / "bin";
  std::filesystem::create_directories(bin);
  ScopedVariable path("PATH", bin.string());
  // A file name that is also markup, to be shown as the characters it is.
  const std::string fake = (files.path() / "Win&<b>box \"4\" 'x'.exe").string();
  std::ofstream(fake) << "not really WinBox";

  ASSERT_TRUE(commands_.open_tools_window());
  auto page = windows_->find("tools");
  ASSERT_TRUE(page);
  ASSERT_TRUE(pelmo_test::wait_loaded(*page, kToolsPage));
  EXPECT_EQ(pelmo_test::wait_text(*page, "wb-status", [](const std::string& t) { return !t.empty(); }),
            "WinBox was not found. Enter where it is.");
  EXPECT_EQ(value_of(*page, "wb-path"), "");
  EXPECT_TRUE(shots(*page, "winbox-not-found"));

  // Enter in the field saves nothing.
  type_into(*page, "wb-path", "  \"" + fake + "\" ");
  pelmo_test::press_key(*page, GDK_KEY_Return);
  pelmo_test::run_for(300ms);
  EXPECT_EQ(text_of(*page, "msg"), "");
  EXPECT_FALSE(std::filesystem::exists(tools::tools_file_path()));

  // Save stores the location cleaned of its blanks and quotes, and the page
  // shows it as the shell found it.
  click(*page, "wb-save");
  EXPECT_EQ(pelmo_test::wait_text(*page, "msg", [](const std::string& t) { return !t.empty(); }), "Saved.");
  EXPECT_TRUE(has_class(*page, "msg", "ok"));
  EXPECT_EQ(pelmo_test::wait_text(*page, "wb-status", [](const std::string& t) { return t.starts_with("Found:"); }),
            "Found: " + fake);
  EXPECT_EQ(pelmo_test::page_value(*page, "document.querySelector('#wb-status code').textContent"),
            pelmo_test::page_value(*page, "document.getElementById('wb-path').value"));
  EXPECT_EQ(pelmo_test::page_value(*page, "document.querySelectorAll('#wb-status *').length"), "2")
      << "the found path became markup";
  EXPECT_EQ(value_of(*page, "wb-path"), fake);
  EXPECT_EQ(tools::Tools::load().winbox_path, fake);
  EXPECT_TRUE(shots(*page, "winbox-found"));

  // A location that names no file is refused as the shell words it; the
  // field keeps the text and the status line what it showed.
  type_into(*page, "wb-path", files.path().string() + "/nowhere");
  click(*page, "wb-save");
  const std::string refused = fmt::format("There is no file at {}/nowhere.", files.path().string());
  EXPECT_EQ(pelmo_test::wait_text(*page, "msg", [&](const std::string& t) { return t == refused; }), refused);
  EXPECT_TRUE(has_class(*page, "msg", "bad"));
  EXPECT_EQ(value_of(*page, "wb-path"), files.path().string() + "/nowhere");
  EXPECT_EQ(text_of(*page, "wb-status"), "Found: " + fake);
  EXPECT_EQ(tools::Tools::load().winbox_path, fake);
  EXPECT_TRUE(shots(*page, "winbox-refused"));

  // An empty location: WinBox is looked for in the usual places again.
  const std::string usual = (bin / "winbox").string();
  std::ofstream(usual) << "not really WinBox either";
  type_into(*page, "wb-path", "");
  click(*page, "wb-save");
  EXPECT_EQ(pelmo_test::wait_text(*page, "wb-status", [&](const std::string& t) { return t == "Found: " + usual; }),
            "Found: " + usual);
  EXPECT_EQ(text_of(*page, "msg"), "Saved.");
  EXPECT_EQ(value_of(*page, "wb-path"), "");
  EXPECT_EQ(tools::Tools::load().winbox_path, "");
}

// The daemon's page in the main window learns at its start that WinBox is not
// found; a place saved in the tools window afterwards shows in its Appearance
// panel the next time the panel opens, without a reload.
TEST_F(ShellPagesWindow, TheAppearancePanelsWinboxLineFollowsASaveInTheToolsWindow) {
  for (const char* name : {"/opt/winbox/WinBox", "/opt/winbox/winbox"}) {
    if (std::filesystem::exists(name)) GTEST_SKIP() << name << " exists on this machine: WinBox is always found";
  }
  pelmo_test::TempDir files;
  ScopedVariable path("PATH", (files.path() / "bin").string());
  const std::string fake = (files.path() / "winbox64").string();
  std::ofstream(fake) << "not really WinBox";
  pelmo_test::DaemonServer daemon;
  const std::string address = fmt::format("http://127.0.0.1:{}/", daemon.http().port);
  shell_.grant(address);
  auto made = windows_->create(window::WindowSpec{.label = "main", .address = address, .title = "Pelmo", .width = 1240, .height = 820});
  ASSERT_TRUE(made) << made.error();
  auto main = *made;
  ASSERT_TRUE(pelmo_test::wait_loaded(*main, address));
  ASSERT_TRUE(pelmo_test::run_until([&] { return pelmo_test::page_value(*main, "typeof desk === 'object' && desk.ok") == "true"; }))
      << pelmo_test::page_text(*main);
  // The line under the panel's "WinBox" heading, while the panel is open.
  auto winbox_line = [&] {
    return pelmo_test::page_value(*main, R"(([...document.querySelectorAll("#settings-panel:not(.hidden) .pref-group")]
        .find((g) => g.querySelector(".pref-title").textContent === "WinBox")?.querySelector("p") || {}).textContent || "")");
  };
  click(*main, "settings-btn");
  EXPECT_EQ(winbox_line(), R"("WinBox not found yet. Device accounts are kept on the server, encrypted.")");
  click(*main, "settings-btn");  // closed again

  ASSERT_TRUE(commands_.open_tools_window());
  auto tools = windows_->find("tools");
  ASSERT_TRUE(tools);
  ASSERT_TRUE(pelmo_test::wait_loaded(*tools, kToolsPage));
  type_into(*tools, "wb-path", fake);
  click(*tools, "wb-save");
  EXPECT_EQ(pelmo_test::wait_text(*tools, "wb-status", [](const std::string& t) { return t.starts_with("Found:"); }),
            "Found: " + fake);

  click(*main, "settings-btn");
  EXPECT_TRUE(pelmo_test::run_until([&] { return winbox_line().starts_with(R"("WinBox found.)"); })) << winbox_line();
  EXPECT_EQ(winbox_line(), R"("WinBox found. Device accounts are kept on the server, encrypted.")");
  EXPECT_TRUE(shots(*main, "appearance-winbox-found"));
}

}  // namespace
}  // namespace pelmo_desktop
