// "Use the local engine" when this process cannot start its engine because
// the port is taken: the page on 127.0.0.1:4178 is shown and granted only
// when a program of this user listens there; another user's listener gets
// the connect page, no grant and one line that says why. Each test has a
// loopback of its own, so the port is free for it whatever else runs.
#include "shell/local_engine.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "as_user.h"
#include "base/fd.h"
#include "desktop_env.h"
#include "shell/in_process.h"
#include "log_capture.h"
#include "shell/main_window.h"
#include "netns.h"

namespace pelmo_desktop {
namespace {

const pelmo_core::net::SocketAddr kLocal = *pelmo_core::net::parse_socket_addr(kLocalApiAddress);

class UseLocal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = pelmo_test::netns_unavailable()) GTEST_SKIP() << *why;
    ns_.emplace();
    inside_.emplace(*ns_);
  }

  // What use_local answers, with the pages it granted in `granted_`.
  std::expected<std::string, std::string> use() {
    return use_local(local_, [this](std::string_view page) { granted_.emplace_back(page); });
  }

  pelmo_desktop_test::DesktopHome home_;
  std::optional<pelmo_test::Netns> ns_;
  std::optional<pelmo_test::Netns::Inside> inside_;  // goes before the namespace
  Local local_;
  std::vector<std::string> granted_;
};

TEST_F(UseLocal, ThisUsersListenerIsShownAndGranted) {
  pelmo_core::Fd mine(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(kLocal.port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(mine.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(mine.get(), 8), 0);
  pelmo_test::LogCapture log("pelmo_desktop");
  auto page = use();
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(*page, kLocalPageAddress);
  EXPECT_EQ(granted_, std::vector<std::string>{kLocalPageAddress});
  EXPECT_FALSE(local_.is_running());
  EXPECT_EQ(log.messages(spdlog::level::warn),
            std::vector<std::string>{"not starting an engine (Address already in use); using whatever listens on "
                                     "127.0.0.1:4178"});
}

TEST_F(UseLocal, AnotherUsersListenerGetsTheConnectPageAndNoGrant) {
  if (auto why = pelmo_test::other_user_unavailable()) GTEST_SKIP() << *why;
  pelmo_test::ListenerAsUser other(kLocal, pelmo_test::kNobody, pelmo_test::kNogroup);
  ASSERT_TRUE(other.listening());
  pelmo_test::LogCapture log("pelmo_desktop");
  auto page = use();
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(*page, connect_page_address());
  EXPECT_TRUE(granted_.empty());
  EXPECT_FALSE(local_.is_running());
  EXPECT_EQ(log.messages(spdlog::level::warn),
            (std::vector<std::string>{
                "not starting an engine (Address already in use); using whatever listens on 127.0.0.1:4178",
                "another user's program (user 65534) holds 127.0.0.1:4178; showing the connect page"}));
}

}  // namespace
}  // namespace pelmo_desktop
