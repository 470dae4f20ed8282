// The desktop program itself, started as a user starts it, on the tests'
// private display: what it shows with no saved server, with a saved plain
// server, with an https server nobody trusted yet, a second copy beside the
// first, another user's program on its local port, and no display at all;
// that the web view's helper processes inherit none of its sockets; and that
// it ends when its last window is closed as a window manager closes it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "as_user.h"
#include "child_process.h"
#include "descriptors.h"
#include "file_bytes.h"
#include "desktop_session.h"
#include "gtk_driver.h"
#include "eventually.h"
#include "http_client.h"
#include "base/ip.h"
#include "netns.h"
#include "page_server.h"
#include "proxy_environment.h"
#include "client/remote.h"
#include "update_server.h"
#include "x_windows.h"

namespace {

using pelmo_test::ChildProcess;
using pelmo_test::DesktopSession;

std::string program() {
  const char* bin = std::getenv("PELMO_TEST_BIN");
  return (std::filesystem::path(bin ? bin : "build") / "desktop" / "pelmo-desktop").string();
}

// Whether 127.0.0.1:4178, where the desktop runs its engine, is free now.
bool local_port_free() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(4178);
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0;
  ::close(fd);
  return free;
}

std::filesystem::path data_dir(const DesktopSession& session) { return session.data_home() / "Pelmo"; }

void save_remote(const DesktopSession& session, const std::string& api, const std::string& token) {
  pelmo_desktop::Remote remote;
  remote.api = api;
  remote.token = token;
  ASSERT_TRUE(remote.save_to(data_dir(session)));
}

class DesktopProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = DesktopSession::get();
    if (!session_) GTEST_SKIP() << DesktopSession::unavailable_reason();
    std::filesystem::remove_all(data_dir(*session_));
  }
  std::filesystem::path log(const char* name) const { return session_->home() / name; }
  DesktopSession* session_ = nullptr;
};

TEST_F(DesktopProgram, WithNoSavedServerItShowsTheEngineItRunsAndASecondCopyShowsTheFirstOnesPage) {
  if (!local_port_free()) GTEST_SKIP() << "127.0.0.1:4178 is taken on this machine";
  ChildProcess first({program()}, log("first.log"));
  ASSERT_TRUE(first.wait_for_output("window \"main\" created (1240x820) on http://127.0.0.1:4178/", 60))
      << first.output();
  EXPECT_NE(first.output().find("engine and API started in-process on 127.0.0.1:4178"), std::string::npos);
  pelmo_test::HttpRequest status;
  status.target = "/api/status";
  auto answer = pelmo_test::fetch(*pelmo_core::net::parse_socket_addr("127.0.0.1:4178"), status);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(std::filesystem::exists(data_dir(*session_) / "pelmo.sqlite"));
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the page draws
  EXPECT_TRUE(pelmo_test::screenshot_display("desktop-local-engine"));

  ChildProcess second({program()}, log("second.log"));
  EXPECT_TRUE(second.wait_for_output(
      "not starting an engine (Address already in use); connecting to the daemon already on 127.0.0.1:4178", 60))
      << second.output();
  EXPECT_TRUE(second.wait_for_output("window \"main\" created (1240x820) on http://127.0.0.1:4178/", 60))
      << second.output();
}

TEST_F(DesktopProgram, ASavedPlainServersPageIsShownWithItsTokenWhichNeverReachesTheLog) {
  pelmo_test::PageServer server(std::map<std::string, std::string>{{"/", "<!doctype html><title>server</title><p>the server's page</p>"}});
  const std::string token = "pt_" + std::string(64, 'c');
  save_remote(*session_, server.origin(), token);
  ChildProcess desktop({program()}, log("remote.log"));
  ASSERT_TRUE(desktop.wait_for_output("window \"main\" created (1240x820) on " + server.origin() + "/\n", 60))
      << desktop.output();
  EXPECT_NE(desktop.output().find("connecting to the remote daemon at " + server.origin()), std::string::npos);
  // The web process may take a while to start on a loaded machine.
  for (int i = 0; i < 600 && server.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_FALSE(server.requests().empty()) << desktop.output();
  EXPECT_EQ(server.requests().back(), "/?token=" + token);
  EXPECT_EQ(desktop.output().find(token), std::string::npos) << desktop.output();
}

// On a computer whose environment names a proxy for everything, loopback
// included, the window still asks the server itself: the proxy never sees
// the page's address with its token, nor answers in the server's place.
TEST_F(DesktopProgram, AProxyInTheEnvironmentSeesNothingAndTheServerGetsItsPageWithTheToken) {
  pelmo_test::PageServer server(std::map<std::string, std::string>{{"/", "<!doctype html><title>server</title><p>the server's page</p>"}});
  const std::string token = "pt_" + std::string(64, 'd');
  save_remote(*session_, server.origin(), token);
  pelmo_desktop_test::ProxyEnvironment proxy;
  ChildProcess desktop({program()}, log("proxied.log"));
  ASSERT_TRUE(desktop.wait_for_output("window \"main\" created (1240x820) on " + server.origin() + "/\n", 60))
      << desktop.output();
  for (int i = 0; i < 600 && server.requests().empty() && proxy.requests().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(proxy.requests().empty()) << proxy.requests().front();
  ASSERT_FALSE(server.requests().empty()) << desktop.output();
  EXPECT_EQ(server.requests().front(), "/?token=" + token);
}

// The same for a pinned https server, which the window reaches through the
// local tunnel on loopback: the server itself gets the page request.
TEST_F(DesktopProgram, AProxyInTheEnvironmentSeesNothingOfAPinnedServersPage) {
  pelmo_test::UpdateServer server;
  const std::string token = "pt_" + std::string(64, 'e');
  server.answer("/?token=" + token, {200, "<!doctype html><title>server</title><p>the pinned server's page</p>"});
  const std::string api = server.url("");
  pelmo_desktop::Remote remote;
  remote.api = api;
  remote.token = token;
  remote.pins[api] = server.fingerprint();
  ASSERT_TRUE(remote.save_to(data_dir(*session_)));
  pelmo_desktop_test::ProxyEnvironment proxy;
  ChildProcess desktop({program()}, log("proxied-pinned.log"));
  ASSERT_TRUE(desktop.wait_for_output("window \"main\" created (1240x820) on http://127.0.0.1:", 60))
      << desktop.output();
  for (int i = 0; i < 600 && server.requests().empty() && proxy.requests().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(proxy.requests().empty()) << proxy.requests().front();
  ASSERT_FALSE(server.requests().empty()) << desktop.output();
  EXPECT_EQ(server.requests().front(), "/?token=" + token);
}

// Whether any regular file under `root`, outside `skip`, holds `text` (ASCII)
// in UTF-8 or in UTF-16 (as WebKit stores local storage values); the first one found.
std::optional<std::filesystem::path> file_holding(const std::filesystem::path& root, const std::string& text,
                                                  const std::vector<std::filesystem::path>& skip) {
  std::string wide;
  for (char c : text) {
    wide += c;
    wide += '\0';
  }
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (error) break;
    if (std::find(skip.begin(), skip.end(), it->path()) != skip.end()) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(error)) continue;
    const std::string bytes = pelmo_test::slurp(it->path());
    if (bytes.find(text) != std::string::npos || bytes.find(wide) != std::string::npos) return it->path();
  }
  return std::nullopt;
}

// Under umask 000, what the web view stores (the page's token in local
// storage, the page's address in the cache) lies in folders only this user
// can enter, an existing one left open included, and nowhere else.
TEST_F(DesktopProgram, WhatTheWebViewKeepsLiesInFoldersOnlyTheUserCanEnter) {
  const std::string token = "pt_" + std::string(64, 'f');
  pelmo_test::PageServer server(std::map<std::string, std::string>{
      {"/", "<!doctype html><title>server</title><script>var t = new URLSearchParams(location.search).get('token');"
            "localStorage.setItem('pelmo.token', t);</script><p>the server's page</p>"}});
  save_remote(*session_, server.origin(), token);
  const auto data = session_->data_home() / "org.pelmo.Pelmo";
  const auto cache = session_->home() / ".cache" / "org.pelmo.Pelmo";
  std::filesystem::remove_all(data);
  std::filesystem::remove_all(cache);
  std::filesystem::create_directories(cache);
  std::filesystem::permissions(cache, std::filesystem::perms::all);  // left open by an earlier run
  const mode_t old_mask = ::umask(0);
  ChildProcess desktop({program()}, log("at-rest.log"));
  ::umask(old_mask);
  ASSERT_TRUE(desktop.wait_for_output("window \"main\" created (1240x820) on " + server.origin() + "/\n", 60))
      << desktop.output();
  // Local storage reaches the disk a moment after the page sets it; the
  // cache, which holds the page's address with the token, may be written
  // before it.
  const auto root = session_->home().parent_path();
  for (int i = 0; i < 600 && !file_holding(data, token, {}); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  desktop.stop();
  EXPECT_TRUE(file_holding(data, token, {})) << "the page's local storage was not written under " << data;
  for (const auto& dir : {data, cache}) {
    struct stat st{};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
    EXPECT_EQ(st.st_uid, ::geteuid()) << dir;
  }
  const auto outside = file_holding(root, token, {data, cache});
  EXPECT_FALSE(outside) << "the token is in " << outside->string();
}

TEST_F(DesktopProgram, AnHttpsServerNobodyTrustedYetFallsBackToTheConnectPage) {
  save_remote(*session_, "https://127.0.0.1:9", "");
  ChildProcess desktop({program()}, log("untrusted.log"));
  EXPECT_TRUE(desktop.wait_for_output("This https server has no trusted certificate yet: use Server > Change server.", 60))
      << desktop.output();
  ASSERT_TRUE(desktop.wait_for_output("window \"main\" created (1240x820) on pelmo://shell.invalid/index.html", 60))
      << desktop.output();
  EXPECT_EQ(desktop.output().find("in-process"), std::string::npos) << "no engine in remote mode";
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_TRUE(pelmo_test::screenshot_display("desktop-connect-page-untrusted"));
}

// The program in the network namespace `ns`, where 127.0.0.1:4178 is its own.
std::vector<std::string> in_namespace(const pelmo_test::Netns& ns) {
  return {"/usr/bin/env", "ip", "netns", "exec", ns.name(), program()};
}

TEST_F(DesktopProgram, TheWebViewsHelperProcessesHoldNoneOfItsSockets) {
  if (auto why = pelmo_test::netns_unavailable()) GTEST_SKIP() << *why;
  pelmo_test::Netns ns;
  ChildProcess desktop(in_namespace(ns), log("helpers.log"));
  ASSERT_TRUE(desktop.wait_for_output("window \"main\" created (1240x820) on http://127.0.0.1:4178/", 60))
      << desktop.output();
  ASSERT_NE(desktop.output().find("engine and API started in-process on 127.0.0.1:4178"), std::string::npos);
  // WebKit starts its network process and a web process for the page.
  EXPECT_TRUE(pelmo_test::eventually([&] { return pelmo_test::descendants_of(desktop.pid()).size() >= 2; },
                                     std::chrono::seconds(60)));
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the page loads, its connections open
  std::set<std::string> sockets;
  for (const auto& [fd, target] : pelmo_test::descriptors_of(desktop.pid())) {
    if (target.starts_with("socket:")) sockets.insert(target);
  }
  ASSERT_FALSE(sockets.empty());
  const auto helpers = pelmo_test::descendants_of(desktop.pid());
  ASSERT_GE(helpers.size(), 2u);
  for (pid_t helper : helpers) {
    for (const auto& [fd, target] : pelmo_test::descriptors_of(helper)) {
      EXPECT_FALSE(sockets.contains(target)) << pelmo_test::process_name(helper) << " holds the desktop's " << target
                                             << " as descriptor " << fd;
    }
  }
}

// Whether 127.0.0.1:4178 is free in the namespace `ns`.
bool local_port_free_in(const pelmo_test::Netns& ns) {
  pelmo_test::Netns::Inside inside(ns);
  return local_port_free();
}

// One request to the engine on 127.0.0.1:4178 of the namespace `ns`.
std::optional<pelmo_test::HttpAnswer> local_api(const pelmo_test::Netns& ns, const pelmo_test::HttpRequest& request) {
  pelmo_test::Netns::Inside inside(ns);
  return pelmo_test::fetch(*pelmo_core::net::parse_socket_addr("127.0.0.1:4178"), request);
}

// Its only window closed by the delete request of a window manager's close
// box: the program ends with status 0, its engine's port is free, and the
// next start runs an engine of its own on what the first one committed.
TEST_F(DesktopProgram, ClosingItsOnlyWindowEndsItWith0AndTheNextStartRunsItsOwnEngineOnWhatWasKept) {
  if (auto why = pelmo_test::netns_unavailable()) GTEST_SKIP() << *why;
  pelmo_test::XClient x;
  ASSERT_TRUE(x.connected()) << "cannot open the display " << session_->display();
  pelmo_test::Netns ns;
  {
    ChildProcess desktop(in_namespace(ns), log("closed.log"));
    ASSERT_TRUE(desktop.wait_for_output("window \"main\" created (1240x820) on http://127.0.0.1:4178/", 60))
        << desktop.output();
    ASSERT_NE(desktop.output().find("engine and API started in-process on 127.0.0.1:4178"), std::string::npos);
    pelmo_test::HttpRequest add;
    add.method = "POST";
    add.target = "/api/devices";
    add.headers = {{"Content-Type", "application/json"}};
    add.body = R"({"name":"kept","address":"127.0.0.1"})";
    auto added = local_api(ns, add);
    ASSERT_TRUE(added);
    ASSERT_EQ(added->status, 201) << added->body;
    auto main = x.wait_for_window(desktop.pid(), "Pelmo");
    ASSERT_TRUE(main) << desktop.output();
    EXPECT_EQ(x.windows_of(desktop.pid()).size(), 1u);
    x.request_close(main->id);
    EXPECT_EQ(desktop.wait_exit(30), 0) << desktop.output();
  }
  EXPECT_TRUE(local_port_free_in(ns));
  ChildProcess again(in_namespace(ns), log("closed-again.log"));
  ASSERT_TRUE(again.wait_for_output("window \"main\" created (1240x820) on http://127.0.0.1:4178/", 60))
      << again.output();
  EXPECT_NE(again.output().find("engine and API started in-process on 127.0.0.1:4178"), std::string::npos)
      << again.output();
  pelmo_test::HttpRequest list;
  list.target = "/api/devices";
  auto devices = local_api(ns, list);
  ASSERT_TRUE(devices);
  EXPECT_EQ(devices->status, 200);
  EXPECT_NE(devices->body.find(R"("name":"kept")"), std::string::npos) << devices->body;
}

// The same with a pinned https server's page, shown through the tunnel that
// the program runs on loopback: the tunnel does not keep it running.
TEST_F(DesktopProgram, ClosingItsOnlyWindowEndsItWith0AlsoWithItsTunnelOpen) {
  pelmo_test::XClient x;
  ASSERT_TRUE(x.connected()) << "cannot open the display " << session_->display();
  pelmo_test::UpdateServer server;
  const std::string token = "pt_" + std::string(64, 'b');
  server.answer("/?token=" + token, {200, "<!doctype html><title>server</title><p>the pinned server's page</p>"});
  pelmo_desktop::Remote remote;
  remote.api = server.url("");
  remote.token = token;
  remote.pins[remote.api] = server.fingerprint();
  ASSERT_TRUE(remote.save_to(data_dir(*session_)));
  ChildProcess desktop({program()}, log("closed-tunnel.log"));
  ASSERT_TRUE(desktop.wait_for_output("window \"main\" created (1240x820) on http://127.0.0.1:", 60))
      << desktop.output();
  // The page came through the tunnel, whose connection to the server it opened.
  ASSERT_TRUE(pelmo_test::eventually([&] { return !server.requests().empty(); }, std::chrono::seconds(60)))
      << desktop.output();
  auto main = x.wait_for_window(desktop.pid(), "Pelmo");
  ASSERT_TRUE(main) << desktop.output();
  x.request_close(main->id);
  EXPECT_EQ(desktop.wait_exit(30), 0) << desktop.output();
}

// A server's page that opens a window of the desktop's as soon as it loads:
// a device's web page through a launch (the ticket redeemed at this server)
// or the tools window.
std::string opening_page(const std::string& command, const std::string& args) {
  return "<!doctype html><title>server</title><p>the server's page</p><script>window.__PELMO__.core.invoke(\"" +
         command + "\", " + args + ");</script>";
}

// The main window closed first: the program goes on with the window left,
// its loop still answering, and ends with status 0 once that one closes.
TEST_F(DesktopProgram, AWindowLeftOpenAfterTheMainOneKeepsItRunningUntilItClosesToo) {
  pelmo_test::XClient x;
  ASSERT_TRUE(x.connected()) << "cannot open the display " << session_->display();
  struct Case {
    const char* what;
    std::string page;
    std::string title;
  };
  const std::vector<Case> cases = {
      {"a device window", opening_page("launch_device", "{ ticket: \"a\".repeat(64), bearer: null }"),
       "router \u00b7 127.0.0.1"},
      {"the tools window", opening_page("open_tools_window", "{}"), "WinBox"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(data_dir(*session_));
    pelmo_test::PageServer server(std::map<std::string, std::string>{
        {"/", c.page}, {"/api/launch/redeem", R"({"name":"router","address":"127.0.0.1","purpose":"web"})"}});
    save_remote(*session_, server.origin(), "pt_" + std::string(64, 'a'));
    ChildProcess desktop({program()}, log("left-open.log"));
    auto main = x.wait_for_window(desktop.pid(), "Pelmo");
    auto left = x.wait_for_window(desktop.pid(), c.title);
    ASSERT_TRUE(main && left) << c.what << "\n" << desktop.output();
    x.request_close(main->id);
    ASSERT_TRUE(pelmo_test::eventually([&] { return !x.exists(main->id); })) << c.what;
    EXPECT_TRUE(x.answers_ping(left->id)) << c.what << ": the program's loop ended with its main window";
    EXPECT_FALSE(desktop.wait_exit(0)) << c.what << "\n" << desktop.output();
    x.request_close(left->id);
    EXPECT_EQ(desktop.wait_exit(30), 0) << c.what << "\n" << desktop.output();
  }
}

TEST_F(DesktopProgram, AnotherUsersProgramOnTheLocalPortIsNotShownButTheConnectPageIs) {
  if (auto why = pelmo_test::netns_unavailable().or_else([] { return pelmo_test::other_user_unavailable(); })) {
    GTEST_SKIP() << *why;
  }
  pelmo_test::Netns ns;
  std::optional<pelmo_test::ListenerAsUser> other;
  {
    pelmo_test::Netns::Inside inside(ns);
    other.emplace(*pelmo_core::net::parse_socket_addr("127.0.0.1:4178"), pelmo_test::kNobody, pelmo_test::kNogroup);
  }
  ASSERT_TRUE(other->listening());
  ChildProcess desktop(in_namespace(ns), log("other-user.log"));
  EXPECT_TRUE(desktop.wait_for_output(
      "another user's program (user 65534) holds 127.0.0.1:4178; showing the connect page", 60))
      << desktop.output();
  EXPECT_TRUE(desktop.wait_for_output("window \"main\" created (1240x820) on pelmo://shell.invalid/index.html", 60))
      << desktop.output();
  EXPECT_EQ(desktop.output().find("on http://127.0.0.1:4178/"), std::string::npos) << desktop.output();
}

TEST_F(DesktopProgram, ADataFolderOfAnotherUserIsRefusedInOneLineAndEndsWith101) {
  if (auto why = pelmo_test::other_user_unavailable()) GTEST_SKIP() << *why;
  std::filesystem::create_directories(data_dir(*session_));
  ASSERT_EQ(::chown(data_dir(*session_).c_str(), pelmo_test::kNobody, pelmo_test::kNogroup), 0);
  ChildProcess desktop({program()}, log("foreign-folder.log"));
  EXPECT_EQ(desktop.wait_exit(60), 101) << desktop.output();
  EXPECT_NE(desktop.output().find("pelmo-desktop: the data folder " + data_dir(*session_).string() +
                                  " belongs to another user (uid 65534)"),
            std::string::npos)
      << desktop.output();
  EXPECT_EQ(desktop.output().find("in-process"), std::string::npos) << "nothing starts in another user's folder";
}

TEST_F(DesktopProgram, WithoutADisplayItSaysSoInOneLineAndEndsWith101) {
  ChildProcess desktop({"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", program()}, log("nodisplay.log"));
  ASSERT_TRUE(desktop.wait_for_output("no display", 30)) << desktop.output();
  for (int i = 0; i < 50; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(desktop.stop(), 101);
  EXPECT_EQ(desktop.output().find("in-process"), std::string::npos) << "nothing starts without a display";
}

}  // namespace
