// GET /api/devices with 10,000 stored devices on the real daemon, under wrk
// (2 threads, 32 connections, 10 s), side by side with nginx serving the same
// answer bytes as a static file on another loopback port; then the time of one
// series read of the 1-second tier (3,600 points) and of the coarsest tier.
// Usage: device_list [devices] [wrk seconds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "daemon_server.h"
#include "http_client.h"
#include "series/series_store.h"
#include "shared/static_peer.h"
#include "shared/stored_devices.h"
#include "series/tier.h"
#include "temp_dir.h"

using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "device_list: %s\n", why.c_str());
  std::exit(1);
}

// A full series file for a device id the engine does not know, so nothing writes it meanwhile.
void write_full_series(const std::filesystem::path& data_dir, std::uint32_t id) {
  const auto tiers = pelmo_core::series::desktop_tiers();
  auto file = pelmo_core::series::SeriesFile::open(pelmo_core::series::series_path(data_dir, id), id, tiers);
  if (!file) die("series file: " + file.error().to_string());
  const std::uint64_t end = static_cast<std::uint64_t>(std::time(nullptr));
  std::uint64_t n = 0;
  auto run = [&](std::uint64_t from, std::uint64_t to, std::uint64_t step) {
    for (std::uint64_t t = from; t < to; t += step) file->record(t, static_cast<std::uint16_t>(++n % 400 + 20));
  };
  run(end - 366 * 86400, end - 31 * 86400, 3600);
  run(end - 31 * 86400, end - 86400, 300);
  run(end - 86400, end - 3600, 10);
  run(end - 3600, end, 1);
  if (!file->flush()) die("flush");
}

// The median time of one series request, and the number of points it answered.
std::pair<double, std::size_t> time_series(const pelmo_core::net::SocketAddr& to, const std::string& target) {
  std::vector<double> ms;
  std::size_t points = 0;
  auto client = pelmo_test::HttpClient::plain(to);
  for (int i = 0; i < 51; ++i) {
    auto start = Clock::now();
    auto answer = client.send({"GET", target, {}, {}, {}, true});
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!answer || answer->status != 200) die("series read failed: " + target);
    points = static_cast<std::size_t>(std::count(answer->body.begin(), answer->body.end(), '{')) - 1;
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], points};
}

}  // namespace

int main(int argc, char** argv) {
  const int devices = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  pelmo_test::TempDir scratch;
  pelmo_test::DaemonServer daemon;
  auto body = pelmo_bench::reported_device_list(daemon, devices);
  if (!body) die(body.error());

  // nginx with the same bytes, its own configuration and folders, in the foreground as our child.
  pelmo_bench::StaticPeer nginx(scratch.path(), "/api/devices", *body, 2);

  const std::string daemon_url = fmt::format("http://{}/api/devices", pelmo_core::net::to_string(daemon.http()));
  std::printf("answer: %zu bytes, %d devices\n--- pelmo\n", body->size(), devices);
  const pelmo_bench::Load pelmo = pelmo_bench::run_wrk(daemon_url, 2, 32, seconds, scratch / "wrk-pelmo.txt");
  std::printf("--- nginx (static file)\n");
  const pelmo_bench::Load peer = pelmo_bench::run_wrk(nginx.url(), 2, 32, seconds, scratch / "wrk-nginx.txt");
  nginx.stop();

  write_full_series(daemon.data_dir(), 900000);
  const auto [raw_ms, raw_points] = time_series(daemon.http(), "/api/devices/900000/series?tier=0&limit=3600");
  const auto [coarse_ms, coarse_points] = time_series(daemon.http(), "/api/devices/900000/series?tier=3&limit=20000");

  std::printf("(shared machine: figures are noisy)\n");
  std::printf(
      "GET /api/devices x%d: pelmo %.0f req/s p50 %s p99 %s | nginx %.0f req/s p50 %s p99 %s | pelmo/nginx %.3f | "
      "series tier 0 (%zu points) %.2f ms, tier 3 (%zu points) %.2f ms\n",
      devices, pelmo.rps, pelmo.p50.c_str(), pelmo.p99.c_str(), peer.rps, peer.p50.c_str(), peer.p99.c_str(),
      pelmo.rps / peer.rps, raw_points, raw_ms, coarse_points, coarse_ms);
  return 0;
}
