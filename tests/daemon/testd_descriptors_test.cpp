// The daemon fixture under a descriptor flood: thousands of connections that
// never send a request, against a process started with the usual soft limit
// of 1024 descriptors and a hard limit it cannot pass.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "child_process.h"
#include "free_port.h"
#include "http_client.h"
#include "base/fd.h"
#include "raw_client.h"
#include "temp_dir.h"

namespace {

using pelmo_core::net::SocketAddr;

constexpr int kIdleConnections = 3000;

// A connection that is opened and then says nothing; connects beyond the
// server's backlog stay pending.
pelmo_core::Fd silent_connection(const SocketAddr& to) {
  sockaddr_storage storage{};
  socklen_t length = pelmo_core::net::to_sockaddr(to, storage);
  pelmo_core::Fd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() >= 0) ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length);
  return fd;
}

TEST(FixtureDescriptors, IdleConnectionsPastTheLimitLockNoClientOut) {
  if (!std::filesystem::exists("/usr/bin/prlimit")) GTEST_SKIP() << "needs prlimit to start the fixture with a lower limit";
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_max < kIdleConnections + 512) GTEST_SKIP() << "this process may not open enough descriptors";
  own.rlim_cur = own.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &own);

  pelmo_test::TempDir dir;
  const SocketAddr http{pelmo_core::net::IpAddr::v4(127, 0, 0, 1), pelmo_test::free_port()};
  pelmo_test::ChildProcess daemon({"/usr/bin/prlimit", "--nofile=1024:2048", pelmo_test::testd_path(), "--data",
                                   (dir / "Pelmo").string(), "--bind", to_string(http)},
                                  dir / "log");
  ASSERT_TRUE(daemon.wait_for_output(fmt::format("API on http://{}", to_string(http)))) << daemon.output();

  std::vector<pelmo_core::Fd> idle;
  for (int i = 0; i < kIdleConnections; ++i) {
    idle.push_back(silent_connection(http));
    ASSERT_GE(idle.back().get(), 0);
  }
  // New clients are answered while the idle ones keep coming back.
  for (int round = 0; round < 3; ++round) {
    auto answer = pelmo_test::fetch(http, pelmo_test::HttpRequest{"GET", "/api/status", {}, {}, {}, true});
    ASSERT_TRUE(answer) << round << "\n" << daemon.output();
    EXPECT_EQ(answer->status, 200);
    for (int i = 0; i < 500; ++i) idle[static_cast<std::size_t>(round * 500 + i)] = silent_connection(http);
  }
  EXPECT_EQ(daemon.output().find("Too many open files"), std::string::npos) << daemon.output();
  idle.clear();
  EXPECT_EQ(daemon.stop(), 0) << daemon.output();
}

}  // namespace
