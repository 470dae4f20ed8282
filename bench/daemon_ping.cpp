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
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http_client.h"
#include "netns.h"
#include "shared/fping_loop.h"
#include "store/devices_maps.h"
#include "store/open.h"
#include "temp_dir.h"

extern char** environ;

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
// The longest fping run; its sequence numbers may end it sooner.
constexpr auto kLongestFpingRun = 5s;

// The daemon fixture beside this program's build folder.
std::filesystem::path fixture() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "tests" / "pelmo-testd";
}

std::optional<pid_t> spawn(const std::vector<std::string>& argv, const std::string& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int code = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (code != 0) return std::nullopt;
  return pid;
}

// CPU (ns) of a process's threads by name, from their scheduler accounts.
std::map<std::string, std::uint64_t> thread_cpu_ns(pid_t pid) {
  std::map<std::string, std::uint64_t> by_thread;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    std::ifstream stat(task.path() / "schedstat");
    std::uint64_t on_cpu = 0;
    stat >> on_cpu;
    by_thread[name] += on_cpu;
  }
  return by_thread;
}

// CPU (ns) of the whole process, threads that have ended included.
std::uint64_t process_cpu_ns(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  std::uint64_t utime = 0;
  std::uint64_t stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return (utime + stime) * 1'000'000'000ULL / static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK));
}

std::uint64_t resident_bytes(pid_t pid) {
  std::ifstream statm(fmt::format("/proc/{}/statm", pid));
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

std::optional<nlohmann::json> daemon_status() {
  pelmo_test::HttpRequest request;
  request.target = "/api/status";
  auto answer = pelmo_test::fetch(pelmo_core::net::SocketAddr{pelmo_core::net::IpAddr::v4(127, 0, 0, 1), kPort}, request);
  if (!answer || answer->status != 200) return std::nullopt;
  return nlohmann::json::parse(answer->body, nullptr, false);
}

void stop(pid_t pid) {
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

// A daemon on `data` in the calling thread's namespace, once its API answers.
std::optional<pid_t> start_daemon(const std::filesystem::path& data) {
  auto pid = spawn({fixture().string(), "--data", data.string(), "--bind", fmt::format("127.0.0.1:{}", kPort)},
                   (data / "daemon.log").string());
  if (!pid) return std::nullopt;
  for (int i = 0; i < 600; ++i) {
    if (daemon_status()) return pid;
    std::this_thread::sleep_for(50ms);
  }
  stop(*pid);
  return std::nullopt;
}

bool store_devices(const std::filesystem::path& data, const Options& options) {
  auto db = pelmo_core::store::open(data / "pelmo.sqlite");
  if (!db) return false;
  // One transaction: each statement would otherwise commit on its own.
  if (!db->execute_batch("BEGIN")) return false;
  for (std::uint32_t i = 0; i < options.devices; ++i) {
    pelmo_core::store::DeviceInput input;
    input.name = fmt::format("device {}", i + 1);
    input.address = pelmo_bench::loopback_address(i);
    input.ping = pelmo_core::engine::PingSettings{true, options.interval_ms, 1000, 3, 2};
    if (!pelmo_core::store::insert_device(*db, input)) return false;
  }
  return static_cast<bool>(db->execute_batch("COMMIT"));
}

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

// `data` outlives the figures: removing thousands of series files can take
// minutes on a disk that discards freed blocks at once.
std::optional<DaemonFigures> run_daemon(const Options& options, const pelmo_test::TempDir& data) {
  pelmo_test::TempDir empty;
  auto baseline_pid = start_daemon(empty.path());
  if (!baseline_pid) {
    std::fprintf(stderr, "daemon_ping: the daemon fixture %s did not start\n", fixture().c_str());
    return std::nullopt;
  }
  std::this_thread::sleep_for(2s);
  std::uint64_t resident_empty = resident_bytes(*baseline_pid);
  stop(*baseline_pid);

  if (!store_devices(data.path(), options)) {
    std::fprintf(stderr, "daemon_ping: cannot store the devices\n");
    return std::nullopt;
  }
  auto loading = Steady::now();
  auto pid = start_daemon(data.path());
  if (!pid) return std::nullopt;
  // The status snapshot lists every device the engine has.
  while (Steady::now() - loading < kMostLoading) {
    auto status = daemon_status();
    if (status && !status->is_discarded() && (*status)["devices"].get<std::uint64_t>() == options.devices) break;
    std::this_thread::sleep_for(200ms);
  }
  std::printf("daemon: %u devices loaded in %.1f s\n", options.devices,
              std::chrono::duration<double>(Steady::now() - loading).count());
  std::this_thread::sleep_for(kWarmUp);
  auto before = daemon_status();
  auto cpu0 = process_cpu_ns(*pid);
  auto threads0 = thread_cpu_ns(*pid);
  auto t0 = Steady::now();
  std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
  auto cpu1 = process_cpu_ns(*pid);
  auto threads1 = thread_cpu_ns(*pid);
  double elapsed = std::chrono::duration<double>(Steady::now() - t0).count();
  auto after = daemon_status();
  std::uint64_t resident = resident_bytes(*pid);
  stop(*pid);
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

  pelmo_test::TempDir data;
  auto ours = run_daemon(options, data);
  if (!ours) return 1;
  std::printf("daemon: %u devices every %u ms for %d s: sent %.0f/s, cpu %.2f us per probe, skipped_late %llu, "
              "lost %llu, resident %.0f bytes per device\n",
              options.devices, options.interval_ms, options.seconds, ours->sent_per_s, ours->cpu_us_per_probe,
              static_cast<unsigned long long>(ours->skipped_late), static_cast<unsigned long long>(ours->lost),
              ours->resident_per_device);
  std::printf("daemon: cpu us per probe by thread:%s\n", ours->by_thread.c_str());

  auto theirs = pelmo_bench::run_fping_loop(options.devices, options.interval_ms, 0, kLongestFpingRun, "daemon_ping");
  if (!theirs) return 1;
  std::printf("fping -i 0: %u targets every %u ms: sent %.0f/s, cpu %.2f us per probe (over its whole run)\n",
              options.devices, options.interval_ms, theirs->sent_per_s, theirs->cpu_us_per_probe);
  std::printf("daemon_ping: devices=%u sent/s=%.0f cpu_us_per_probe=%.2f fping_cpu_us_per_probe=%.2f "
              "ratio=%.2f skipped_late=%llu lost=%llu resident_bytes_per_device=%.0f load=%s\n",
              options.devices, ours->sent_per_s, ours->cpu_us_per_probe, theirs->cpu_us_per_probe,
              ours->cpu_us_per_probe / theirs->cpu_us_per_probe, static_cast<unsigned long long>(ours->skipped_late),
              static_cast<unsigned long long>(ours->lost), ours->resident_per_device,
              pelmo_bench::load_average().c_str());
  std::fflush(stdout);
  return 0;
}
