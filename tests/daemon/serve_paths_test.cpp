// Spellings of an administrator's path that a viewer might try, through the
// real daemon's serve loop, guard and router: none of them is answered.
#include <gtest/gtest.h>

#include <string>

#include "daemon_server.h"
#include "http_client.h"

namespace {

// Starts one daemon with accounts over plain HTTP, gets a token for a viewer and one for an admin,
// and sends every request through `ask`. The ordinary path goes first and has to give 200 to the
// admin and 403 to the viewer, which shows that the route exists and is guarded. Each altered
// spelling is then sent with the viewer's token and must end in an error status.
TEST(ServePaths, NoSpellingOfTheAuditPathLetsAViewerIn) {
  pelmo_test::DaemonServer daemon(pelmo_test::DaemonServer::Options{.tls = false, .accounts = true});
  const std::string viewer = pelmo_test::token_for(daemon, "vic", "viewer");
  const std::string admin = pelmo_test::token_for(daemon, "ada", "admin");
  auto ask = [&](const std::string& method, const std::string& target, const std::string& token) {
    pelmo_test::HttpRequest request{method, target, {{"Authorization", "Bearer " + token}}, {}, {}, true};
    auto answer = pelmo_test::fetch(daemon.http(), request);
    EXPECT_TRUE(answer) << method << " " << target;
    return answer ? answer->status : 0;
  };
  ASSERT_EQ(ask("GET", "/api/admin/audit", admin), 200);
  ASSERT_EQ(ask("GET", "/api/admin/audit", viewer), 403);

  struct Case {
    const char* method;
    const char* target;
  } cases[] = {
      {"GET", "/api//admin/audit"},     {"GET", "/api/%61dmin/audit"}, {"GET", "/api/x/../admin/audit"},
      {"GET", "/api/admin;x/audit"},    {"GET", "/api/admin/audit/"},  {"GET", "/api/./admin/audit"},
      {"GET", "/api/admin/%2e/audit"},  {"GET", "/API/admin/audit"},   {"HEAD", "/api/admin/audit"},
      {"GET", "http://x/api/admin/audit"},
  };
  for (const Case& c : cases) {
    int status = ask(c.method, c.target, viewer);
    EXPECT_NE(status, 200) << c.method << " " << c.target;
    // A redirect such as 302 is not 200 either, nor is the 0 that `ask` returns for a failed
    // fetch; this bound rejects both.
    EXPECT_GE(status, 400) << c.method << " " << c.target;
  }
}

}  // namespace
