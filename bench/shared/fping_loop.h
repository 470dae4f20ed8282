#pragma once

// fping in loop mode over N loopback targets, beside which the ping
// benchmarks measure their own cost in the same run.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace pelmo_bench {

struct FpingFigures {
  std::uint64_t sent = 0;
  double sent_per_s = 0;
  double cpu_us_per_probe = 0;  // over its whole run, start-up included
};

// Runs `fping -l -p interval_ms -i gap_ms -t 1000` over targets 0..count-1
// (pelmo_test::bench_address) for at most `longest` (and at least a second) in
// the calling thread's network namespace, its CPU from the system's account of
// the child. fping's loop mode holds each of its 65536 sequence numbers for
// 10 s and stops when it runs out, so above 6,000 probes a second the run is
// shortened to what they last. Failures are reported on standard error under `who`.
std::optional<FpingFigures> run_fping_loop(std::uint32_t count, std::uint32_t interval_ms, double gap_ms,
                                           std::chrono::milliseconds longest, const char* who);

// The gap between two sends that spreads `count` targets over one period,
// at least a microsecond.
double spread_gap_ms(std::uint32_t count, std::uint32_t interval_ms);

// The system's 1-minute load average as /proc/loadavg gives it: CPU figures
// of a shared machine say little without it.
std::string load_average();

}  // namespace pelmo_bench
