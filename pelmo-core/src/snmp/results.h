#pragma once

// What SNMP polls become: interface rows, the report of one poll, a device's
// short summary, and the rules that turn walked values into them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "snmp/ber.h"

namespace pelmo_core::snmp {

using Instant = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// One interface row, keyed by ifIndex. A new row has an empty descr, no name
// or alias, zero numbers, both flags false and no rates.
struct SnmpInterface {
  std::uint32_t index = 0;
  std::string descr;
  std::optional<std::string> name;
  std::optional<std::string> alias;  // none when empty
  std::uint32_t if_type = 0;
  std::uint64_t speed_bps = 0;
  bool admin_up = false;
  bool oper_up = false;
  std::uint64_t in_octets = 0;
  std::uint64_t out_octets = 0;
  std::uint64_t in_errors = 0;
  std::uint64_t out_errors = 0;
  std::optional<double> in_bps;
  std::optional<double> out_bps;
  // Width of the octet counters, 32 or 64 (from ifXTable); not part of the
  // row's JSON form. A rate is only taken between counters of one width.
  std::uint8_t in_octets_bits = 32;
  std::uint8_t out_octets_bits = 32;

  bool operator==(const SnmpInterface&) const = default;
};

// The full result of one finished poll; shared read-only once built.
struct SnmpReport {
  std::uint32_t device_id = 0;
  std::optional<std::string> sys_descr;
  std::optional<std::string> sys_object_id;
  std::optional<std::uint64_t> sys_uptime_ticks;  // hundredths of a second
  std::optional<std::string> sys_contact;
  std::optional<std::string> sys_name;
  std::optional<std::string> sys_location;
  std::vector<SnmpInterface> interfaces;  // ascending index
  std::uint32_t requests = 0;             // first transmissions
  std::uint32_t retries = 0;              // retransmissions
  std::uint64_t duration_ms = 0;
  std::optional<std::string> error;  // none for a poll that succeeded

  bool operator==(const SnmpReport&) const = default;
};

// A device's short SNMP status, carried by the status snapshot.
struct SnmpSummary {
  std::optional<std::string> sys_name;
  std::optional<std::string> sys_descr;
  std::optional<std::uint64_t> sys_uptime_s;
  std::uint32_t interfaces = 0;
  std::uint32_t interfaces_up = 0;
  std::optional<std::uint64_t> last_poll_ms;
  std::optional<std::string> last_error;
  std::optional<std::uint64_t> polled_at;  // Unix seconds

  bool operator==(const SnmpSummary&) const = default;
};

// What a device keeps of its polls. Shared records are never changed.
struct PollHistory {
  std::shared_ptr<const SnmpSummary> summary;            // the latest poll's
  std::shared_ptr<const SnmpReport> last_good_report;    // the latest without error
  std::optional<Instant> last_good_at;                   // when that one was applied
};

// Applies one finished poll to `history`: rates against the last good report
// (for a poll without error), the new summary (a failed poll keeps the last
// known names, uptime and counts and adds its error), and the last good
// report. Answers the report, now shared.
std::shared_ptr<const SnmpReport> apply_report(PollHistory& history, SnmpReport report, Instant now,
                                               WallTime wall);

}  // namespace pelmo_core::snmp

namespace pelmo_core::snmp::poll {

// The text of a value: printable octet strings as trimmed text, other octet
// strings as colon-joined hexadecimal pairs, numbers in decimal, and so on.
std::string render_value(const ber::SnmpValue& value);

// A system-group text value: its text, none for an exception value.
std::optional<std::string> system_text(const ber::SnmpValue& value);
// sysUpTime as ticks: any unsigned type, or a non-negative Integer.
std::optional<std::uint64_t> uptime_ticks(const ber::SnmpValue& value);

// Stores one walked value of ifTable (extended false) or ifXTable (true),
// `column` being the column number, into its row. Values of unexpected types
// take each field's fallback. ifTable is walked first, so ifXTable's values
// replace its counters and speed.
void merge_interface_column(SnmpInterface& row, bool extended, std::uint32_t column,
                            const ber::SnmpValue& value);

// Fills in_bps and out_bps of `report`'s rows from the octet counters of
// `previous` (applied at `previous_at`) to now. A row gets a rate only when
// its counter did not go back, kept its width, and moved no more than that
// width allows; no row gets one when no time passed or when the agent
// restarted (its sysUpTime went back, or advanced less than the time that passed).
void compute_interface_rates(SnmpReport& report, const SnmpReport& previous, Instant previous_at,
                             Instant now);

}  // namespace pelmo_core::snmp::poll
