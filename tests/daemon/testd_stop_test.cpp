// Stopping the daemon fixture while requests are in flight on both listeners:
// every stop is an orderly exit, never a crash in the exit-time clean-up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "child_process.h"
#include "free_port.h"
#include "loopback.h"
#include "http_client.h"
#include "raw_client.h"
#include "temp_dir.h"

namespace {

using pelmo_core::net::SocketAddr;
using pelmo_test::loopback;

TEST(FixtureStop, StoppingMidRequestsExitsCleanly) {
  // A client writing to a connection the stop has closed must not end this test.
  std::signal(SIGPIPE, SIG_IGN);
  constexpr int kStops = 8;
  for (int i = 0; i < kStops; ++i) {
    pelmo_test::TempDir dir;
    const SocketAddr http = loopback(pelmo_test::free_port());
    const SocketAddr https = loopback(pelmo_test::free_port());
    pelmo_test::ChildProcess daemon({pelmo_test::testd_path(), "--data", (dir / "Pelmo").string(), "--bind", to_string(http),
                                     "--tls-bind", to_string(https), "--tls-name", "127.0.0.1"},
                                    dir / "log");
    ASSERT_TRUE(daemon.wait_for_output(fmt::format("API on https://{}", to_string(https)))) << daemon.output();

    std::atomic<bool> going{true};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
      clients.emplace_back([&, tls = c % 2 == 1] {
        while (going) {
          auto a = pelmo_test::fetch(tls ? https : http, pelmo_test::HttpRequest{"GET", "/api/status", {}, {}, {}, true},
                                     tls);
          if (a) ++answered;
        }
      });
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (answered < 8 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(answered, 8);
    int status = daemon.stop();
    going = false;
    for (auto& t : clients) t.join();
    ASSERT_EQ(status, 0) << "stop " << i << "\n" << daemon.output();
  }
}

}  // namespace
