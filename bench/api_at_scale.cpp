// The API at 10,000 devices on the real daemon, each figure beside nginx
// serving the same bytes from a file with as many workers as the API has:
//  - GET /api/devices under wrk with 50 connections, then with one;
//  - GET /api/status latencies on a connection of its own while each load runs;
//  - one writer's device create, update and delete, one after another (p50),
//    and the change step's full pass alone;
//  - the daemon's resident memory before the loads and 10 s after they end.
// Usage: api_at_scale [devices] [wrk seconds]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "daemon_server.h"
#include "http_client.h"
#include "base/memory.h"
#include "server/runtime.h"
#include "shared/fping_loop.h"
#include "shared/static_peer.h"
#include "shared/stored_devices.h"
#include "state/change_applier.h"
#include "temp_dir.h"

using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "api_at_scale: %s\n", why.c_str());
  std::exit(1);
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

std::uint64_t resident_bytes() {
  std::ifstream in("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// GET /api/status on a connection of its own, one request after another with
// a short pause, for as long as it lives: the latencies of each.
class StatusProbe {
 public:
  explicit StatusProbe(const pelmo_core::net::SocketAddr& to)
      : thread_([this, to](std::stop_token stop) {
          auto client = pelmo_test::HttpClient::plain(to);
          while (!stop.stop_requested()) {
            auto start = Clock::now();
            auto answer = client.send({"GET", "/api/status", {}, {}, {}, true});
            if (!answer || answer->status != 200) {
              failures_.fetch_add(1);
              client = pelmo_test::HttpClient::plain(to);
            } else {
              ms_.push_back(ms_since(start));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}

  // Stops it; the latencies measured.
  std::vector<double> finish() {
    thread_.request_stop();
    thread_.join();
    return ms_;
  }
  std::uint64_t failures() const { return failures_.load(); }

 private:
  std::vector<double> ms_;  // written by the thread only, read after it ended
  std::atomic<std::uint64_t> failures_{0};
  std::jthread thread_;
};

struct Probed {
  pelmo_bench::Load load;
  double status_p50 = 0;
  double status_p99 = 0;
};

Probed wrk_with_probe(const pelmo_core::net::SocketAddr& daemon, const std::string& url, int threads,
                      int connections, int seconds, const std::filesystem::path& log) {
  StatusProbe probe(daemon);
  Probed out;
  out.load = pelmo_bench::run_wrk(url, threads, connections, seconds, log);
  auto ms = probe.finish();
  if (probe.failures() > 0) die(fmt::format("{} status requests failed under load", probe.failures()));
  out.status_p50 = percentile(ms, 0.5);
  out.status_p99 = percentile(ms, 0.99);
  return out;
}

struct Writes {
  double create_p50 = 0;
  double update_p50 = 0;
  double delete_p50 = 0;
  double status_p99 = 0;
};

// One writer: creates a device, updates it and deletes it, `rounds` times.
Writes one_writer(const pelmo_core::net::SocketAddr& daemon, int rounds) {
  StatusProbe probe(daemon);
  auto client = pelmo_test::HttpClient::plain(daemon);
  std::vector<double> create, update, remove;
  for (int i = 0; i < rounds; ++i) {
    const std::string body = fmt::format(R"({{"name":"writer-{}","address":"127.0.0.1","paused":true}})", i);
    auto start = Clock::now();
    auto created = client.send({"POST", "/api/devices", {{"Content-Type", "application/json"}}, body, {}, true});
    create.push_back(ms_since(start));
    if (!created || created->status != 201) die("create failed");
    const auto id = nlohmann::json::parse(created->body).at("id").get<std::uint64_t>();
    const std::string target = fmt::format("/api/devices/{}", id);
    const std::string changed = fmt::format(R"({{"name":"writer-{}b","address":"127.0.0.2","paused":true}})", i);
    start = Clock::now();
    auto updated = client.send({"PUT", target, {{"Content-Type", "application/json"}}, changed, {}, true});
    update.push_back(ms_since(start));
    if (!updated || updated->status >= 300) die(fmt::format("update failed: {}", updated ? updated->status : 0));
    start = Clock::now();
    auto deleted = client.send({"DELETE", target, {}, {}, {}, true});
    remove.push_back(ms_since(start));
    if (!deleted || deleted->status >= 300) die("delete failed");
  }
  Writes out{percentile(create, 0.5), percentile(update, 0.5), percentile(remove, 0.5), 0};
  out.status_p99 = percentile(probe.finish(), 0.99);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // As the daemon's programs do at their start.
  pelmo_core::return_large_blocks();
  const int devices = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  const int workers = static_cast<int>(pelmod::server::ApiRuntime::kWorkers);
  pelmo_test::TempDir scratch;
  pelmo_test::DaemonServer daemon;
  auto body = pelmo_bench::reported_device_list(daemon, devices);
  if (!body) die(body.error());
  pelmo_bench::StaticPeer nginx(scratch.path(), "/api/devices", *body, workers);
  const std::string url = fmt::format("http://{}/api/devices", pelmo_core::net::to_string(daemon.http()));
  std::printf("answer: %zu bytes, %d devices, %d workers each\n", body->size(), devices, workers);

  const std::uint64_t rss_before = resident_bytes();
  std::printf("--- pelmo, 50 connections\n");
  const Probed many = wrk_with_probe(daemon.http(), url, 2, 50, seconds, scratch / "wrk-50.txt");
  std::printf("--- nginx, 50 connections\n");
  const auto peer_many = pelmo_bench::run_wrk(nginx.url(), 2, 50, seconds, scratch / "nginx-50.txt");
  std::printf("--- pelmo, 1 connection\n");
  const Probed one = wrk_with_probe(daemon.http(), url, 1, 1, seconds, scratch / "wrk-1.txt");
  std::printf("--- nginx, 1 connection\n");
  const auto peer_one = pelmo_bench::run_wrk(nginx.url(), 1, 1, seconds, scratch / "nginx-1.txt");
  nginx.stop();
  const Writes writes = one_writer(daemon.http(), 30);
  // The change step alone, as every write runs it: a full pass with nothing changed.
  std::vector<double> pass;
  for (int i = 0; i < 20; ++i) {
    auto start = Clock::now();
    pelmod::server::apply_changes(daemon.state(), false, false);
    pass.push_back(ms_since(start));
  }
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const std::uint64_t rss_after = resident_bytes();

  std::printf("(shared machine: figures are noisy)\n");
  std::printf(
      "GET /api/devices x%d, 50 conns: pelmo %.0f/s (p99 %s, %llu errors) nginx %.0f/s ratio %.2f | 1 conn: pelmo "
      "%.0f/s nginx %.0f/s | status p99 %.1f ms (50 conns) %.1f ms (1 conn) %.1f ms (writer) | writer p50 create "
      "%.1f update %.1f delete %.1f ms, change step %.1f ms | rss %.0f MB before, %.0f MB 10 s after (%+.1f %%) | load average %s\n",
      devices, many.load.rps, many.load.p99.c_str(), static_cast<unsigned long long>(many.load.errors), peer_many.rps,
      many.load.rps / peer_many.rps, one.load.rps, peer_one.rps, many.status_p99, one.status_p99, writes.status_p99,
      writes.create_p50, writes.update_p50, writes.delete_p50, percentile(pass, 0.5), static_cast<double>(rss_before) / 1e6,
      static_cast<double>(rss_after) / 1e6,
      100.0 * (static_cast<double>(rss_after) - static_cast<double>(rss_before)) / static_cast<double>(rss_before),
      pelmo_bench::load_average().c_str());
  return 0;
}
