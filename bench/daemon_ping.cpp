// The whole daemon (the fixture pelmo-testd: engine, ICMP, series files, store,
// event pump, API; no clients) with N stored devices, each its own 127.x.y.z
// address, pinged once a period inside a network namespace the benchmark makes;
// then fping over the same addresses at the same period in the same namespace
// (`fping -l -i 0`, its cheapest way to keep that load). CPU of each from the
// system's accounts over a fixed window.
// Usage: daemon_ping [--devices N] [--seconds S] [--interval-ms MS]
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixture_daemon.h"
#include "netns.h"
#include "temp_dir.h"

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

struct Options {
  std::uint32_t devices = 10000;
  int seconds = 20;
  std::uint32_t interval_ms = 1000;
};

// Time for every device to have had its first pings once the daemon has them all.
constexpr auto kWarmUp = 5s;
// The longest wait for the daemon to load its devices.
constexpr auto kMostLoading = 300s;
constexpr std::uint32_t kMostDevices = 60000;
constexpr std::uint16_t kPort = 18080;
// fping's loop mode holds each of its 65536 sequence numbers for 10 s and stops
// when it runs out: above 6553 probes a second it runs shorter the more it sends.
constexpr std::uint64_t kFpingSequences = 60000;
constexpr auto kLongestFpingRun = 5s;

struct DaemonFigures {
  double sent_per_s = 0;
  double cpu_us_per_probe = 0;
  std::uint64_t skipped_late = 0;
  std::uint64_t lost = 0;  // time-outs and send errors in the window
  double resident_per_device = 0;
  std::string by_thread;  // µs per probe of each thread
};

std::uint64_t counter(const nlohmann::json& status, const char* name) {
  return status["counters"][name].get<std::uint64_t>();
}

std::optional<DaemonFigures> run_daemon(const Options& options) {
  pelmo_test::TempDir empty;
  auto baseline_pid = pelmo_test::start_fixture(empty.path(), kPort);
  if (!baseline_pid) {
    std::fprintf(stderr, "daemon_ping: the daemon fixture %s did not start\n", pelmo_test::fixture_program().c_str());
    return std::nullopt;
  }
  std::this_thread::sleep_for(2s);
  std::uint64_t resident_empty = pelmo_test::resident_bytes(*baseline_pid);
  pelmo_test::stop_fixture(*baseline_pid);

  pelmo_test::TempDir data;
  if (!pelmo_test::store_bench_devices(data.path(), options.devices, options.interval_ms)) {
    std::fprintf(stderr, "daemon_ping: cannot store the devices\n");
    return std::nullopt;
  }
  auto loading = Steady::now();
  auto pid = pelmo_test::start_fixture(data.path(), kPort);
  if (!pid) return std::nullopt;
  // The status snapshot lists every device the engine has.
  while (Steady::now() - loading < kMostLoading) {
    auto status = pelmo_test::fixture_status(kPort);
    if (status && !status->is_discarded() && (*status)["devices"].get<std::uint64_t>() == options.devices) break;
    std::this_thread::sleep_for(200ms);
  }
  std::printf("daemon: %u devices loaded in %.1f s\n", options.devices,
              std::chrono::duration<double>(Steady::now() - loading).count());
  std::this_thread::sleep_for(kWarmUp);
  auto before = pelmo_test::fixture_status(kPort);
  auto cpu0 = pelmo_test::process_cpu_ns(*pid);
  auto threads0 = pelmo_test::thread_cpu_ns(*pid);
  auto t0 = Steady::now();
  std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
  auto cpu1 = pelmo_test::process_cpu_ns(*pid);
  auto threads1 = pelmo_test::thread_cpu_ns(*pid);
  double elapsed = std::chrono::duration<double>(Steady::now() - t0).count();
  auto after = pelmo_test::fixture_status(kPort);
  std::uint64_t resident = pelmo_test::resident_bytes(*pid);
  pelmo_test::stop_fixture(*pid);
  if (!before || !after || before->is_discarded() || after->is_discarded()) {
    std::fprintf(stderr, "daemon_ping: no status from the daemon\n");
    return std::nullopt;
  }
  if ((*after)["devices"].get<std::uint64_t>() != options.devices) {
    std::fprintf(stderr, "daemon_ping: the daemon has %llu devices, not %u\n",
                 static_cast<unsigned long long>((*after)["devices"].get<std::uint64_t>()), options.devices);
  }

  auto delta = [&](const char* name) { return counter(*after, name) - counter(*before, name); };
  std::uint64_t sent = delta("sent");
  DaemonFigures figures;
  figures.sent_per_s = static_cast<double>(sent) / elapsed;
  figures.cpu_us_per_probe = sent == 0 ? 0 : static_cast<double>(cpu1 - cpu0) / 1e3 / static_cast<double>(sent);
  figures.skipped_late = delta("skipped_late");
  figures.lost = delta("timeouts") + delta("send_errors");
  figures.resident_per_device =
      (static_cast<double>(resident) - static_cast<double>(resident_empty)) / static_cast<double>(options.devices);
  for (const auto& [name, ns] : threads1) {
    double share = sent == 0 ? 0 : static_cast<double>(ns - threads0[name]) / 1e3 / static_cast<double>(sent);
    if (share >= 0.005) figures.by_thread += fmt::format(" {} {:.2f}", name, share);
  }
  return figures;
}

struct FpingFigures {
  double sent_per_s = 0;
  double cpu_us_per_probe = 0;
};

std::optional<FpingFigures> run_fping(const Options& options, const std::filesystem::path& dir) {
  std::string targets = (dir / "targets").string();
  std::string summary = (dir / "summary").string();
  {
    std::ofstream out(targets);
    for (std::uint32_t i = 0; i < options.devices; ++i) out << pelmo_test::bench_address(i) << '\n';
  }
  std::string command = fmt::format("exec fping -Q 100000 -l -p {} -i 0 -t 1000 -f {} >/dev/null 2>{}",
                                    options.interval_ms, targets, summary);
  auto pid = pelmo_test::spawn_logged({"sh", "-c", command}, (dir / "fping.log").string());
  if (!pid) {
    std::fprintf(stderr, "daemon_ping: cannot start fping\n");
    return std::nullopt;
  }
  auto t0 = Steady::now();
  auto per_second = std::max<std::uint64_t>(1, options.devices * 1000ULL / options.interval_ms);
  auto run = std::min<std::chrono::milliseconds>(kLongestFpingRun,
                                                 std::chrono::milliseconds(kFpingSequences * 1000 / per_second));
  std::this_thread::sleep_for(std::max<std::chrono::milliseconds>(run, 1000ms));
  double elapsed = std::chrono::duration<double>(Steady::now() - t0).count();
  kill(*pid, SIGINT);
  int status = 0;
  rusage usage{};
  wait4(*pid, &status, 0, &usage);
  double cpu_us = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  std::ifstream in(summary);
  std::string line;
  std::uint64_t sent = 0;
  while (std::getline(in, line)) {
    auto at = line.find("xmt/rcv/%loss = ");
    if (at != std::string::npos) sent += std::strtoull(line.c_str() + at + 16, nullptr, 10);
  }
  if (sent == 0) {
    std::ifstream again(summary);
    std::getline(again, line);
    std::fprintf(stderr, "daemon_ping: fping sent nothing (exit status %d): %s\n", status, line.c_str());
    return std::nullopt;
  }
  // fping's CPU covers its warm-up too, so it is counted per probe over its whole run.
  return FpingFigures{static_cast<double>(sent) / elapsed, cpu_us / static_cast<double>(sent)};
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto number = [&]() -> long { return i + 1 < argc ? std::strtol(argv[++i], nullptr, 10) : 0; };
    if (arg == "--devices") {
      options.devices = static_cast<std::uint32_t>(std::clamp<long>(number(), 1, kMostDevices));
    } else if (arg == "--seconds") {
      options.seconds = static_cast<int>(std::max<long>(number(), 1));
    } else if (arg == "--interval-ms") {
      options.interval_ms = static_cast<std::uint32_t>(std::max<long>(number(), 100));
    } else {
      std::fprintf(stderr, "usage: daemon_ping [--devices N] [--seconds S] [--interval-ms MS]\n");
      return 2;
    }
  }
  if (auto why = pelmo_test::netns_unavailable()) {
    std::fprintf(stderr, "daemon_ping: %s\n", why->c_str());
    return 1;
  }
  pelmo_test::Netns ns;
  // Everything this thread starts from here on lives in the namespace: the
  // daemon, fping and the status requests.
  pelmo_test::Netns::Inside inside(ns);

  auto ours = run_daemon(options);
  if (!ours) return 1;
  std::printf("daemon: %u devices every %u ms for %d s: sent %.0f/s, cpu %.2f us per probe, skipped_late %llu, "
              "lost %llu, resident %.0f bytes per device\n",
              options.devices, options.interval_ms, options.seconds, ours->sent_per_s, ours->cpu_us_per_probe,
              static_cast<unsigned long long>(ours->skipped_late), static_cast<unsigned long long>(ours->lost),
              ours->resident_per_device);
  std::printf("daemon: cpu us per probe by thread:%s\n", ours->by_thread.c_str());

  pelmo_test::TempDir dir;
  auto theirs = run_fping(options, dir.path());
  if (!theirs) return 1;
  std::printf("fping -i 0: %u targets every %u ms: sent %.0f/s, cpu %.2f us per probe (over its whole run)\n",
              options.devices, options.interval_ms, theirs->sent_per_s, theirs->cpu_us_per_probe);
  std::printf("daemon_ping: devices=%u sent/s=%.0f cpu_us_per_probe=%.2f fping_cpu_us_per_probe=%.2f "
              "ratio=%.2f skipped_late=%llu lost=%llu resident_bytes_per_device=%.0f\n",
              options.devices, ours->sent_per_s, ours->cpu_us_per_probe, theirs->cpu_us_per_probe,
              ours->cpu_us_per_probe / theirs->cpu_us_per_probe, static_cast<unsigned long long>(ours->skipped_late),
              static_cast<unsigned long long>(ours->lost), ours->resident_per_device);
  return 0;
}
