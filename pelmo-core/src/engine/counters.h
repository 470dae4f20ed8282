#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>
#include <utility>

namespace pelmo_core::engine {

// The engine's statistics: atomic, shared with the daemon, never reset. The
// engine thread writes them; any thread reads them without a lock.
struct EngineCounters {
  std::atomic<std::uint64_t> sent{0};           // echoes handed to a worker
  std::atomic<std::uint64_t> received{0};       // accepted replies with outcome Ok
  std::atomic<std::uint64_t> timeouts{0};       // echoes that ended unanswered
  std::atomic<std::uint64_t> icmp_errors{0};    // accepted time-exceeded and unreachable reports
  std::atomic<std::uint64_t> send_errors{0};    // echoes that were not sent
  std::atomic<std::uint64_t> send_deferred{0};  // sends retried because the worker's queue was full
  std::atomic<std::uint64_t> skipped_late{0};   // ping periods skipped because their timer fired late
  std::atomic<std::uint64_t> wakeups{0};        // returns from the poller's wait
  std::atomic<std::uint64_t> snmp_sent{0};
  std::atomic<std::uint64_t> snmp_received{0};
  std::atomic<std::uint64_t> snmp_timeouts{0};
  std::atomic<std::uint64_t> snmp_cycles{0};
  std::atomic<std::uint64_t> snmp_failures{0};
  std::atomic<std::uint64_t> snmp_skipped{0};

  static constexpr std::size_t kCount = 14;

  // Every counter with its name, in the order the daemon reports them.
  std::array<std::pair<std::string_view, std::uint64_t>, kCount> read() const;
};

inline void bump(std::atomic<std::uint64_t>& counter) {
  counter.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace pelmo_core::engine
