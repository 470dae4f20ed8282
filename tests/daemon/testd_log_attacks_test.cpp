// Attacks on the daemon's log, against the fixture program and its real
// standard error: texts sent to forge lines or steer a terminal, and a flood of
// locked sign-ins from one address.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/tokens.h"
#include "child_process.h"
#include "free_port.h"
#include "guard/refusal_log.h"
#include "http_client.h"
#include "raw_client.h"
#include "store/open.h"
#include "store/tokens.h"
#include "store/users_sessions.h"
#include "temp_dir.h"

namespace {

using pelmo_core::net::SocketAddr;
using pelmo_test::ChildProcess;

constexpr std::string_view kForged =
    "2026-01-01T00:00:00.000Z info  pelmod::access: audit: admin user.deleted user bob: role admin from 127.0.0.1";

// A daemon with accounts on a free port, with one administrator and its token.
class LogAttack : public ::testing::Test {
 protected:
  LogAttack() : http_{pelmo_core::net::IpAddr::v4(127, 0, 0, 1), pelmo_test::free_port()} {
    token_ = *pelmod::auth::new_api_token();
    std::filesystem::create_directories(dir_ / "Pelmo");
    auto db = pelmo_core::store::open(dir_ / "Pelmo" / "pelmo.sqlite");
    auto user = pelmo_core::store::auth::insert_user(*db, "ann", "admin", std::nullopt);
    (void)pelmo_core::store::auth::insert_api_token(*db, user->id, "t", pelmod::auth::token_digest(token_),
                                                    pelmod::auth::token_prefix(token_), "test");
  }

  void start() {
    daemon_.emplace(std::vector<std::string>{pelmo_test::testd_path(), "--data", (dir_ / "Pelmo").string(), "--bind",
                                             to_string(http_), "--accounts"},
                    dir_ / "log");
    ASSERT_TRUE(daemon_->wait_for_output(fmt::format("API on http://{}", to_string(http_)))) << daemon_->output();
  }

  static pelmo_test::HttpRequest post(std::string target, const nlohmann::json& body, std::string token = {}) {
    pelmo_test::HttpRequest request{"POST", std::move(target), {{"Content-Type", "application/json"}}, body.dump(), {}, true};
    if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + token);
    return request;
  }
  int sign_in(const std::string& name) {
    auto a = pelmo_test::fetch(http_, post("/api/auth/login", {{"username", name}, {"password", "not the one"}}));
    return a ? a->status : 0;
  }

  std::uintmax_t log_bytes() { return std::filesystem::file_size(dir_ / "log"); }

  pelmo_test::TempDir dir_;
  SocketAddr http_;
  std::string token_;
  std::optional<ChildProcess> daemon_;
};

TEST_F(LogAttack, CallerTextsCannotForgeALineOrReachTheTerminal) {
  start();
  const std::string name = "x\n" + std::string(kForged) + "\x1b[2J\x1b]0;owned\x07\xc2\x9b" "31m";
  for (int i = 0; i < 5; ++i) ASSERT_EQ(sign_in(name), 401);
  ASSERT_EQ(sign_in(name), 429);                                   // the warning names the sender
  ASSERT_EQ(sign_in(name + std::string(1 << 20, 'z')), 429);       // the same over-long name, a mebibyte longer
  auto device = pelmo_test::fetch(http_, post("/api/devices", {{"name", "sw\n" + std::string(kForged)},
                                                               {"address", "127.0.0.9"}}, token_));
  ASSERT_TRUE(device);
  ASSERT_EQ(device->status, 201) << device->body;
  ASSERT_TRUE(daemon_->wait_for_output("added device"));
  daemon_->stop();

  const std::string out = daemon_->output();
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos);
  std::istringstream lines(out);
  int escaped = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(line.starts_with(kForged.substr(0, 24))) << line;  // no line of the sender's making
    EXPECT_LT(line.size(), 1000u) << line.substr(0, 300);
    if (line.find("\\n" + std::string(kForged)) != std::string::npos) ++escaped;
  }
  EXPECT_GE(escaped, 3) << out;  // the two locked sign-ins and the device, each on its own line
  EXPECT_NE(out.find("\\x1b[2J"), std::string::npos);
}

// One locked address sends sign-ins as fast as it can, on one connection; a
// refused sign-in costs no password check, so only the bound keeps the log small.
TEST_F(LogAttack, ALockedAddressCannotFloodTheLog) {
  start();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(sign_in(fmt::format("guess{}", i)), 401);  // the address is locked
  auto client = pelmo_test::HttpClient::plain(http_);
  const auto flood = post("/api/auth/login", {{"username", std::string(10 * 1024, 'm')}, {"password", "x"}});
  const auto before = log_bytes();
  const auto start = std::chrono::steady_clock::now();
  constexpr int kRequests = 3000;
  for (int i = 0; i < kRequests; ++i) {
    auto a = client.send(flood);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->status, 429);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(sign_in("one more"), 429);  // its line comes after the sum of those left out
  daemon_->stop();
  const auto grown = log_bytes() - before;
  std::printf("%d locked sign-ins in %.2f s wrote %ju bytes of log\n", kRequests, seconds, grown);
  // At most 100 lines a second, each of a few hundred bytes.
  const double lines_per_second = pelmod::access::kRefusalLinesPerSecond;
  EXPECT_LT(grown, static_cast<std::uintmax_t>((seconds + 2) * lines_per_second * 400));
  // Faster than the bound over the whole flood, some refusals went unwritten
  // and their sum was logged. A machine slower than the bound (a sanitizer
  // build on a busy one) may write each refusal's own line instead.
  if (kRequests > (seconds + 1) * lines_per_second) {
    EXPECT_NE(daemon_->output().find("more requests were refused in the last"), std::string::npos)
        << kRequests / seconds << " sign-ins a second";
  }
}

}  // namespace
