/*
 * Runs fping as a child process for a limited time and turns its closing summary and its CPU usage
 * into figures per probe. The targets and the summary pass through files in a temporary folder
 * that lasts as long as the call. Control goes from writing the targets through starting,
 * sleeping, interrupting and reaping to reading the summary, and that order matters because the
 * totals are complete only once fping has exited.
 */
#include "shared/fping_loop.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>

#include <fmt/format.h>

#include "fixture_daemon.h"
#include "temp_dir.h"

namespace pelmo_bench {
namespace {

// Sequence numbers fping may use in one run, short of its 65536.
constexpr std::uint64_t kFpingSequences = 60000;

}  // namespace

// 10,000 targets over 1,000 ms give 0.1 ms. A count of 0 is taken as 1 to avoid dividing by zero.
double spread_gap_ms(std::uint32_t count, std::uint32_t interval_ms) {
  return std::max(0.001, interval_ms / static_cast<double>(std::max<std::uint32_t>(count, 1)));
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one_minute;
  in >> one_minute;
  return one_minute.empty() ? "unknown" : one_minute;
}

std::optional<FpingFigures> run_fping_loop(std::uint32_t count, std::uint32_t interval_ms, double gap_ms,
                                           std::chrono::milliseconds longest, const char* who) {
  using Steady = std::chrono::steady_clock;
  pelmo_test::TempDir dir;
  std::string targets = (dir / "targets").string();
  std::string summary = (dir / "summary").string();
  {
    // The inner scope closes the stream, so the whole list is on disk before fping opens it.
    std::ofstream out(targets);
    for (std::uint32_t i = 0; i < count; ++i) out << pelmo_test::bench_address(i) << '\n';
  }
  std::string gap = gap_ms <= 0 ? "0" : fmt::format("{:.3f}", gap_ms);
  // exec makes fping take over the shell's process, so the pid signalled and waited for below is
  // fping's own. The -Q period of 100,000 s is longer than any run here, so no interim report adds
  // to the sums.
  std::string command = fmt::format("exec fping -Q 100000 -l -p {} -i {} -t 1000 -f {} >/dev/null 2>{}",
                                    interval_ms, gap, targets, summary);
  auto started = pelmo_test::spawn_logged({"sh", "-c", command}, (dir / "fping.log").string());
  if (!started) {
    std::fprintf(stderr, "%s: cannot start fping\n", who);
    return std::nullopt;
  }
  const pid_t pid = *started;
  auto t0 = Steady::now();
  // 10,000 targets every 1,000 ms make 10,000 probes a second, and 60,000 sequence numbers then
  // last 6,000 ms. The lower bound of 1 protects the division on the next line.
  auto per_second = std::max<std::uint64_t>(1, count * 1000ULL / interval_ms);
  auto run = std::min(longest, std::chrono::milliseconds(kFpingSequences * 1000 / per_second));
  std::this_thread::sleep_for(std::max<std::chrono::milliseconds>(run, std::chrono::seconds(1)));
  double elapsed = std::chrono::duration<double>(Steady::now() - t0).count();
  kill(pid, SIGINT);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  double cpu_us = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  std::ifstream in(summary);
  std::string line;
  std::string first_line;
  std::uint64_t sent = 0;
  while (std::getline(in, line)) {
    if (first_line.empty()) first_line = line;
    auto at = line.find("xmt/rcv/%loss = ");
    // Skips the 16 characters of the label; strtoull stops at the slash, so "10/9/10%" adds 10.
    if (at != std::string::npos) sent += std::strtoull(line.c_str() + at + 16, nullptr, 10);
  }
  if (sent == 0) {
    std::fprintf(stderr, "%s: fping sent nothing (exit status %d): %s\n", who, status, first_line.c_str());
    return std::nullopt;
  }
  return FpingFigures{sent, static_cast<double>(sent) / elapsed, cpu_us / static_cast<double>(sent)};
}

}  // namespace pelmo_bench
