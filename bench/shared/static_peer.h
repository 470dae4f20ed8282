#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "child_process.h"

namespace pelmo_bench {

// wrk's figures from its --latency report.
struct Load {
  double rps = 0;
  std::string p50;
  std::string p99;
  std::uint64_t errors = 0;  // socket errors and time-outs together
};

// Runs wrk on `url` with `threads` threads and `connections` connections for
// `seconds`, its report kept in `log` and echoed; exits the program when wrk
// fails or reports nothing.
Load run_wrk(const std::string& url, int threads, int connections, int seconds, const std::filesystem::path& log);

// A free loopback port, as the system hands one out; exits the program when there is none.
std::uint16_t free_port();

// nginx serving `body` as the file behind `target` ("/api/devices") on a free
// loopback port with `workers` worker processes, a child of this program with
// its configuration and folders under `scratch`. Exits the program when nginx
// does not start or does not serve the same bytes.
class StaticPeer {
 public:
  StaticPeer(const std::filesystem::path& scratch, const std::string& target, const std::string& body, int workers);
  std::string url() const;
  void stop();

 private:
  std::uint16_t port_ = 0;
  std::string target_;
  std::unique_ptr<pelmo_test::ChildProcess> nginx_;
};

}  // namespace pelmo_bench
