// The engine pinging N devices, each its own 127.x.y.z address, at one period,
// spread over it as a map's sweep order spreads them; then fping over the same
// addresses at the same period in the same run, twice: with its sends spread
// over the period (`-i` gap), its costliest way, and in bursts (`-i 0`), its
// cheapest.
// Usage: engine_ping [--devices N] [--seconds S] [--interval-ms MS] [--no-fping] [--sweep]
//   --sweep   after the first run, doubles N (up to 60,000) until sends are late
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "engine/start.h"
#include "fixture_daemon.h"
#include "base/log.h"
#include "series/tier.h"
#include "shared/fping_loop.h"

using namespace pelmo_core;
using namespace pelmo_core::engine;
using namespace pelmo_core::settings;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

// main keeps these in range before a run: devices from 1 to 60,000, at least one second, and an
// interval of at least 100 ms. The arithmetic below divides by devices and by interval_ms, so
// neither may be zero.
struct Options {
  std::uint32_t devices = 10000;
  int seconds = 20;
  std::uint32_t interval_ms = 1000;
  bool fping = true;
  bool sweep = false;
};

// Time for every device to have had its first ping before measuring.
constexpr auto kWarmUp = 3s;
// The most devices the sweep tries: the engine has 65,536 echo slots.
constexpr std::uint32_t kMostDevices = 60000;

// The fraction of the period, from 0 up to but not including 1, at which device i of n is due.
// With n = 10000, device 2500 gets 0.25, which is 250 ms into a 1000 ms period. The phases sent to
// the engine and the lateness measured against them both come from here, so the two must use the
// same n.
float phase_of(std::uint32_t i, std::uint32_t n) { return static_cast<float>(i) / static_cast<float>(n); }

// CPU time (ns) of this process's threads whose names start with "pelmo-", by name.
std::map<std::string, std::uint64_t> engine_cpu_ns() {
  std::map<std::string, std::uint64_t> by_thread;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (!name.starts_with("pelmo-")) continue;
    // The first field of schedstat is the thread's time on the CPU in nanoseconds. A thread that
    // ends before the read leaves on_cpu at zero.
    std::ifstream stat(task.path() / "schedstat");
    std::uint64_t on_cpu = 0;
    stat >> on_cpu;
    // Added rather than assigned, because several threads may carry the same name.
    by_thread[name] += on_cpu;
  }
  return by_thread;
}

std::uint64_t total(const std::map<std::string, std::uint64_t>& by_thread) {
  std::uint64_t sum = 0;
  for (const auto& [name, ns] : by_thread) sum += ns;
  return sum;
}

std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  statm >> size >> resident;
  // statm counts in pages, and its second field is the resident part, hence the multiplication by
  // the page size.
  return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// Nearest-rank percentile, zero for no values. With 5 values and p = 0.5 the index is ceil(2.5) -
// 1 = 2, the middle one; with 150 values and p = 0.99 it is ceil(148.5) - 1 = 148. p must be above
// zero, or the index would fall below the first element. The caller's vector is reordered, which
// does no harm to a later call since the order of the input does not matter.
double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  auto k = static_cast<std::size_t>(std::min<double>(std::ceil(p * static_cast<double>(values.size())) - 1,
                                                     static_cast<double>(values.size() - 1)));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
  return values[k];
}

struct EngineFigures {
  double sent_per_s = 0;
  double received_per_s = 0;
  // Numerically the same as microseconds per probe, so it compares directly with fping's
  // cpu_us_per_probe.
  double cpu_ms_per_1000 = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  double max_ms = 0;
  std::uint64_t skipped_late = 0;
  std::optional<double> resident_per_device;  // the first run of the process only: later ones reuse its memory
  std::string by_thread;  // cpu ms per 1000 probes of each thread
};

// One complete run: start an engine, give it n devices and their phases, warm up, take the
// differences of counters and CPU time over the window, then stop it. Returns nothing only when
// the engine does not start.
std::optional<EngineFigures> run_engine(const Options& options) {
  std::uint32_t n = options.devices;
  std::uint64_t resident_before = resident_bytes();
  auto events = std::make_shared<Channel<EngineEvent>>();
  EngineConfig config;
  config.tiers = series::desktop_tiers();
  config.emit_probes = true;
  auto started = start(config, events);
  if (!started) {
    std::fprintf(stderr, "engine_ping: %s\n", started.error().to_string().c_str());
    return std::nullopt;
  }
  EngineHandle handle = *started;
  // The wall clock of the engine's start instant, to place ProbeSent times on its grid.
  auto wall_at_start = std::chrono::system_clock::now() - (Steady::now() - handle.started);

  std::vector<std::pair<std::uint32_t, float>> phases;
  for (std::uint32_t i = 0; i < n; ++i) {
    store::Device d;
    // Ids start at 1; the reader thread subtracts 1 again to find the device's phase.
    d.id = i + 1;
    d.address = *net::parse_ip(pelmo_test::bench_address(i));
    d.ping = PingSettings{true, options.interval_ms, 1000, 3, 2};
    handle.send_command(command::Upsert{std::move(d)});
    phases.emplace_back(i + 1, phase_of(i, n));
  }
  // Sent after the loop, so each phase names a device whose Upsert is already on its way.
  handle.send_command(command::SetPhases{std::move(phases)});

  // Lateness of each send against its device's grid point, from the ProbeSent events.
  double interval_s = std::chrono::duration<double>(std::chrono::milliseconds(options.interval_ms)).count();
  std::atomic<bool> measuring{false};
  std::atomic<bool> done{false};
  // Only the reader thread writes this, and it is read only after the join, so it needs no lock.
  std::vector<double> lateness_ms;
  std::thread reader([&] {
    while (!done.load()) {
      // The wait is bounded so that the thread notices done within about 50 ms even when no events
      // come. Events outside the window are still taken off the channel, then dropped.
      auto next = events->recv_for(50ms);
      if (!next || !measuring.load()) continue;
      auto* sent = std::get_if<event::ProbeSent>(&*next);
      if (sent == nullptr) continue;
      double since_start = std::chrono::duration<double>(sent->at - wall_at_start).count();
      double phase = phase_of(sent->device_id - 1, n);
      // The nearest grid point: a send is never early, but the two clocks'
      // offset is only known to a few microseconds.
      double k = std::round(since_start / interval_s - phase);
      // With a 1 s interval and phase 0.25, a send 7.2503 s after the start gives k =
      // round(7.0003) = 7, a grid point at 7.25 s and a lateness of 0.3 ms. The result stays
      // within half a period either way.
      lateness_ms.push_back((since_start - (k + phase) * interval_s) * 1000.0);
    }
  });

  std::this_thread::sleep_for(kWarmUp);
  const auto& counters = *handle.counters;
  // The counters include the warm-up, so their values here are subtracted from those at the end.
  std::uint64_t sent0 = counters.sent.load();
  std::uint64_t received0 = counters.received.load();
  std::uint64_t late0 = counters.skipped_late.load();
  auto cpu0 = engine_cpu_ns();
  auto t0 = Steady::now();
  measuring = true;
  std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
  measuring = false;
  // The rates use the measured time, since a sleep may last longer than asked.
  double elapsed = std::chrono::duration<double>(Steady::now() - t0).count();
  auto cpu1 = engine_cpu_ns();
  std::uint64_t cpu = total(cpu1) - total(cpu0);
  std::uint64_t sent = counters.sent.load() - sent0;
  std::uint64_t received = counters.received.load() - received0;
  EngineFigures figures;
  figures.skipped_late = counters.skipped_late.load() - late0;
  static bool first_run = true;
  // Read before Stop, while the engine still holds its devices.
  if (first_run) figures.resident_per_device = static_cast<double>(resident_bytes() - resident_before) / n;
  first_run = false;

  handle.send_command(command::Stop{});
  while (!handle.commands->closed()) std::this_thread::sleep_for(10ms);
  // Set only once the engine has closed its command channel, so the reader keeps emptying the
  // event channel while the engine shuts down.
  done = true;
  reader.join();

  figures.sent_per_s = static_cast<double>(sent) / elapsed;
  figures.received_per_s = static_cast<double>(received) / elapsed;
  // 200 ms of CPU (2e8 ns) over 200,000 probes gives 1.0 ms per 1000. A window with no sends gives
  // zero instead of a division by zero.
  figures.cpu_ms_per_1000 = sent == 0 ? 0 : static_cast<double>(cpu) / 1e6 / static_cast<double>(sent) * 1000.0;
  figures.p50_ms = percentile(lateness_ms, 0.50);
  figures.p99_ms = percentile(lateness_ms, 0.99);
  figures.max_ms = lateness_ms.empty() ? 0 : *std::max_element(lateness_ms.begin(), lateness_ms.end());
  for (const auto& [name, ns] : cpu1) {
    // A name that appears only in the second reading gets a zero entry in cpu0, so its whole time
    // counts.
    double share = sent == 0 ? 0 : static_cast<double>(ns - cpu0[name]) / 1e6 / static_cast<double>(sent) * 1000.0;
    figures.by_thread += fmt::format(" {} {:.3f}", name, share);
  }
  return figures;
}

void print(const Options& options, const EngineFigures& e) {
  std::printf("engine: %u devices every %u ms for %d s: sent %.0f/s received %.0f/s, cpu %.3f ms per 1000 probes, "
              "lateness p50 %.3f ms p99 %.3f ms max %.3f ms, skipped_late %llu%s\n",
              options.devices, options.interval_ms, options.seconds, e.sent_per_s, e.received_per_s,
              e.cpu_ms_per_1000, e.p50_ms, e.p99_ms, e.max_ms, static_cast<unsigned long long>(e.skipped_late),
              e.resident_per_device
                  ? fmt::format(", resident {:.0f} bytes per device", *e.resident_per_device).c_str()
                  : "");
  std::printf("engine: cpu ms per 1000 probes by thread:%s\n", e.by_thread.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the following argument and moves i past it. A missing or non-numeric value gives 0,
    // which the limits below raise to the smallest allowed: a trailing --seconds means 1 s, and a
    // trailing --interval-ms means 100 ms.
    auto number = [&]() -> long { return i + 1 < argc ? std::strtol(argv[++i], nullptr, 10) : 0; };
    if (arg == "--devices") {
      options.devices = static_cast<std::uint32_t>(std::clamp<long>(number(), 1, kMostDevices));
    } else if (arg == "--seconds") {
      options.seconds = static_cast<int>(std::max<long>(number(), 1));
    } else if (arg == "--interval-ms") {
      options.interval_ms = static_cast<std::uint32_t>(std::max<long>(number(), 100));
    } else if (arg == "--no-fping") {
      options.fping = false;
    } else if (arg == "--sweep") {
      options.sweep = true;
    } else {
      std::fprintf(stderr,
                   "usage: engine_ping [--devices N] [--seconds S] [--interval-ms MS] [--no-fping] [--sweep]\n");
      return 2;
    }
  }
  log::init("warn", "never");

  auto ours = run_engine(options);
  if (!ours) return 1;
  print(options, *ours);

  std::string sweep_result;
  if (options.sweep) {
    Options more = options;
    // On time means no send skipped as late and a p99 lateness under 5 ms. If the first run misses
    // that, this is 0, the loop never starts and the sweep reports 0 devices.
    std::uint32_t last_on_time = ours->skipped_late == 0 && ours->p99_ms < 5.0 ? options.devices : 0;
    // Goes on only while the latest run was on time. From 10,000 the steps are 20,000, 40,000 and
    // then 60,000, the doubling being capped; if 40,000 is late, the answer is 20,000.
    while (last_on_time == more.devices && more.devices < kMostDevices) {
      more.devices = std::min(more.devices * 2, kMostDevices);
      auto figures = run_engine(more);
      if (!figures) return 1;
      print(more, *figures);
      if (figures->skipped_late == 0 && figures->p99_ms < 5.0) last_on_time = more.devices;
    }
    sweep_result = fmt::format(", on time up to {} devices", last_on_time);
  }

  std::string versus = "fping not run";
  if (options.fping) {
    // The engine's warm-up plus its window, 23 s with the defaults, passed as the limit for both
    // fping runs.
    auto longest = std::chrono::duration_cast<std::chrono::milliseconds>(kWarmUp + std::chrono::seconds(options.seconds));
    auto spread = pelmo_bench::run_fping_loop(options.devices, options.interval_ms,
                                              pelmo_bench::spread_gap_ms(options.devices, options.interval_ms),
                                              longest, "engine_ping");
    auto burst = pelmo_bench::run_fping_loop(options.devices, options.interval_ms, 0, longest, "engine_ping");
    if (!spread || !burst) return 1;
    std::printf("fping -i gap: %u targets every %u ms: sent %.0f/s, cpu %.3f ms per 1000 probes\n", options.devices,
                options.interval_ms, spread->sent_per_s, spread->cpu_us_per_probe);
    std::printf("fping -i 0: %u targets every %u ms: sent %.0f/s, cpu %.3f ms per 1000 probes\n", options.devices,
                options.interval_ms, burst->sent_per_s, burst->cpu_us_per_probe);
    // Engine CPU divided by fping's: a ratio below 1 means the engine spends less per probe.
    versus = fmt::format("fping_spread_cpu_ms_per_1000={:.3f} fping_burst_cpu_ms_per_1000={:.3f} "
                         "ratio_spread={:.2f} ratio_burst={:.2f}",
                         spread->cpu_us_per_probe, burst->cpu_us_per_probe,
                         ours->cpu_ms_per_1000 / spread->cpu_us_per_probe,
                         ours->cpu_ms_per_1000 / burst->cpu_us_per_probe);
  }
  // The summary on one line, always of the first run; larger sweep runs show up only in
  // sweep_result.
  std::printf("engine_ping: devices=%u sent/s=%.0f received/s=%.0f cpu_ms_per_1000=%.3f p50_ms=%.3f p99_ms=%.3f "
              "max_ms=%.3f skipped_late=%llu resident_bytes_per_device=%.0f %s load=%s%s\n",
              options.devices, ours->sent_per_s, ours->received_per_s, ours->cpu_ms_per_1000, ours->p50_ms,
              ours->p99_ms, ours->max_ms, static_cast<unsigned long long>(ours->skipped_late),
              ours->resident_per_device.value_or(0), versus.c_str(), pelmo_bench::load_average().c_str(),
              sweep_result.c_str());
  return 0;
}
