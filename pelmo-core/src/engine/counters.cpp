/*
 * Copies the engine's counters into a list of name and value pairs for reporting.
 */
#include "engine/counters.h"

namespace pelmo_core::engine {

std::array<std::pair<std::string_view, std::uint64_t>, EngineCounters::kCount> EngineCounters::read() const {
  // Relaxed loads make each value whole but do not tie them together: counters bumped during the
  // read may show in some entries and not in others.
  auto value = [](const std::atomic<std::uint64_t>& c) { return c.load(std::memory_order_relaxed); };
  return {{
      {"sent", value(sent)},
      {"received", value(received)},
      {"timeouts", value(timeouts)},
      {"icmp_errors", value(icmp_errors)},
      {"send_errors", value(send_errors)},
      {"send_deferred", value(send_deferred)},
      {"skipped_late", value(skipped_late)},
      {"wakeups", value(wakeups)},
      {"snmp_sent", value(snmp_sent)},
      {"snmp_received", value(snmp_received)},
      {"snmp_timeouts", value(snmp_timeouts)},
      {"snmp_cycles", value(snmp_cycles)},
      {"snmp_failures", value(snmp_failures)},
      {"snmp_skipped", value(snmp_skipped)},
  }};
}

}  // namespace pelmo_core::engine
