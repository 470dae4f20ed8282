/*
 * Turns decoded SNMP values into interface rows and finished reports into a device's history.
 * While a poll runs, merge_interface_column writes one value at a time into a row, with ifXTable's
 * wider counters taking over from ifTable's. When it ends, apply_report compares a good report
 * with the last good one to get traffic rates, builds a new summary and stores the report as the
 * next baseline. A failed report updates the summary but leaves the baseline alone.
 */
#include "snmp/results.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <variant>

#include <fmt/format.h>

#include "base/unix_time.h"

namespace pelmo_core::snmp {

namespace {

constexpr std::uint64_t kTicksPerSecond = 100;
constexpr std::uint64_t kHighSpeedUnit = 1'000'000;  // ifHighSpeed counts megabits per second
constexpr std::uint32_t kStatusUp = 1;

std::shared_ptr<const SnmpSummary> next_summary(const SnmpReport& report, const SnmpSummary* previous,
                                                std::uint64_t polled_at) {
  SnmpSummary s;
  // A good poll takes its values from the report alone and leaves last_error empty, which clears
  // an earlier error. Uptime is cut to whole seconds: 12345 ticks become 123.
  if (!report.error) {
    s.sys_name = report.sys_name;
    s.sys_descr = report.sys_descr;
    if (report.sys_uptime_ticks) s.sys_uptime_s = *report.sys_uptime_ticks / kTicksPerSecond;
    s.interfaces = static_cast<std::uint32_t>(report.interfaces.size());
    s.interfaces_up = static_cast<std::uint32_t>(
        std::count_if(report.interfaces.begin(), report.interfaces.end(), [](const SnmpInterface& r) { return r.oper_up; }));
  } else {
    // After a failure the last known values are carried over, so the summary still describes the
    // device beside the error. On a first poll there is nothing to carry and the defaults stay.
    if (previous) {
      s.sys_name = previous->sys_name;
      s.sys_descr = previous->sys_descr;
      s.sys_uptime_s = previous->sys_uptime_s;
      s.interfaces = previous->interfaces;
      s.interfaces_up = previous->interfaces_up;
    }
    s.last_error = report.error;
  }
  // Duration and time describe this poll, whether it failed or not.
  s.last_poll_ms = report.duration_ms;
  s.polled_at = polled_at;
  return std::make_shared<const SnmpSummary>(std::move(s));
}

}  // namespace

std::shared_ptr<const SnmpReport> apply_report(PollHistory& history, SnmpReport report, Instant now,
                                               WallTime wall) {
  bool good = !report.error;
  // Rates must be computed before the baseline is replaced below, or the report would be compared
  // with itself. After failed polls the baseline is older, and the rate becomes an average over
  // the whole gap since the last good poll.
  if (good && history.last_good_report && history.last_good_at) {
    poll::compute_interface_rates(report, *history.last_good_report, *history.last_good_at, now);
  }
  // The summary reads the report, so it has to be built before the report is moved into shared
  // ownership on the next line.
  history.summary = next_summary(report, history.summary.get(), unix_seconds(wall));
  auto shared = std::make_shared<const SnmpReport>(std::move(report));
  if (good) {
    history.last_good_report = shared;
    history.last_good_at = now;
  }
  return shared;
}

}  // namespace pelmo_core::snmp

namespace pelmo_core::snmp::poll {

namespace {

constexpr double kUptimeSlackS = 0.05;  // two ticks of resolution and scheduling
constexpr double kUptimeDrift = 0.001;  // the agent's clock against ours

// Columns of ifTable.
constexpr std::uint32_t kIfDescr = 2, kIfType = 3, kIfSpeed = 5, kIfAdminStatus = 7, kIfOperStatus = 8,
                        kIfInOctets = 10, kIfOutOctets = 16, kIfInErrors = 14, kIfOutErrors = 20;
// Columns of ifXTable.
constexpr std::uint32_t kIfName = 1, kIfHCInOctets = 6, kIfHCOutOctets = 10, kIfHighSpeed = 15, kIfAlias = 18;

// One byte outside plain ASCII text makes the whole value unprintable, and render_value then shows
// it in hex. Empty input passes and renders as an empty string.
bool printable(const ber::Bytes& bytes) {
  return std::all_of(bytes.begin(), bytes.end(),
                     [](std::uint8_t b) { return (b >= 0x20 && b <= 0x7E) || b == '\t' || b == '\n' || b == '\r'; });
}

std::string trimmed(const ber::Bytes& bytes) {
  auto blank = [](std::uint8_t b) { return b == ' ' || b == '\t' || b == '\n' || b == '\r'; };
  auto first = std::find_if_not(bytes.begin(), bytes.end(), blank);
  // The backward search stops at first, so input made only of blanks gives an empty range and not
  // a reversed one.
  auto last = std::find_if_not(bytes.rbegin(), std::make_reverse_iterator(first), blank).base();
  return std::string(first, last);
}

// The number of an unsigned type.
std::optional<std::uint64_t> unsigned_of(const ber::SnmpValue& v) {
  if (auto* c = std::get_if<ber::Counter32>(&v)) return c->value;
  if (auto* g = std::get_if<ber::Gauge32>(&v)) return g->value;
  if (auto* t = std::get_if<ber::TimeTicks>(&v)) return t->value;
  if (auto* c = std::get_if<ber::Counter64>(&v)) return c->value;
  return std::nullopt;
}

// A number, an Integer when not negative, else none.
std::optional<std::uint64_t> non_negative(const ber::SnmpValue& v) {
  if (auto n = unsigned_of(v)) return n;
  if (auto* i = std::get_if<ber::Integer>(&v); i && i->value >= 0) return static_cast<std::uint64_t>(i->value);
  return std::nullopt;
}

// A number, an Integer as max(value, 0), anything else 0.
std::uint64_t count_or_zero(const ber::SnmpValue& v) { return non_negative(v).value_or(0); }

// An optional without a value never equals kStatusUp, so an exception or a text value reads as not
// up, as does any number other than 1.
bool is_up(const ber::SnmpValue& v) { return non_negative(v) == kStatusUp; }

void merge_if_table(SnmpInterface& row, std::uint32_t column, const ber::SnmpValue& value) {
  switch (column) {
    case kIfDescr: row.descr = render_value(value); break;
    case kIfType: row.if_type = static_cast<std::uint32_t>(count_or_zero(value)); break;
    case kIfSpeed:
      // Speed and octets are filled in only while they are zero, so a nonzero value already taken
      // from ifXTable is not overwritten by the narrower ifTable one.
      if (row.speed_bps == 0) row.speed_bps = count_or_zero(value);
      break;
    case kIfAdminStatus: row.admin_up = is_up(value); break;
    case kIfOperStatus: row.oper_up = is_up(value); break;
    case kIfInOctets:
      if (row.in_octets == 0) row.in_octets = count_or_zero(value);
      break;
    case kIfOutOctets:
      if (row.out_octets == 0) row.out_octets = count_or_zero(value);
      break;
    case kIfInErrors: row.in_errors = count_or_zero(value); break;
    case kIfOutErrors: row.out_errors = count_or_zero(value); break;
    default: break;
  }
}

void merge_if_x_table(SnmpInterface& row, std::uint32_t column, const ber::SnmpValue& value) {
  constexpr std::uint8_t kWide = 64;
  switch (column) {
    case kIfName: row.name = render_value(value); break;
    case kIfHCInOctets:
      // Value and width change together, because rate compares the widths to tell whether two
      // readings come from the same counter. If the agent has no such object, the value isn't a
      // number and the ifTable reading stays with its width.
      if (auto n = non_negative(value)) {
        row.in_octets = *n;
        row.in_octets_bits = kWide;
      }
      break;
    case kIfHCOutOctets:
      if (auto n = non_negative(value)) {
        row.out_octets = *n;
        row.out_octets_bits = kWide;
      }
      break;
    case kIfHighSpeed:
      // Zero is ignored here, so that an ifSpeed already read stays in place.
      if (auto n = non_negative(value); n && *n != 0) {
        constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
        // Dividing first tests for overflow without causing one; a value too large becomes the
        // maximum. A normal 10000 gives 10,000,000,000 bits per second, more than the 32-bit
        // ifSpeed can hold.
        row.speed_bps = *n > kMax / kHighSpeedUnit ? kMax : *n * kHighSpeedUnit;
      }
      break;
    case kIfAlias: {
      std::string text = render_value(value);
      // An empty alias is stored as none, so an interface without one looks the same whether the
      // agent sent an empty string or nothing.
      row.alias = text.empty() ? std::nullopt : std::optional(std::move(text));
      break;
    }
    default: break;
  }
}

double seconds_between(Instant from, Instant to) {
  // Equal or reversed instants give 0, which compute_interface_rates takes as a sign to compute no
  // rates.
  if (to <= from) return 0;
  auto d = to - from;
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - whole);
  return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
}

// Bits per second between two readings of one counter, or none when the
// counter went back or moved further than its width allows.
std::optional<double> rate(std::uint64_t now_value, std::uint8_t now_bits, std::uint64_t then_value,
                           std::uint8_t then_bits, double elapsed) {
  // A 32-bit counter that wrapped also reads lower than before, so that interval gets no rate
  // instead of a wrong one. Different widths mean that the two readings come from different
  // counters.
  if (now_bits != then_bits || now_value < then_value) return std::nullopt;
  std::uint64_t delta = now_value - then_value;
  if (now_bits < 64 && delta > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  // The caller guarantees that elapsed is above zero. From 1,000,000 to 1,750,000 octets in 60 s
  // is 750,000 * 8 / 60, or 100,000 bits per second.
  return static_cast<double>(delta) * 8 / elapsed;
}

// True when the agent's sysUpTime advanced less than the time that passed
// between the two polls, so that its clock (and its counters) started over
// meanwhile. The uptime is read at some point of each poll, so the time that
// passed is known only to within the new poll's duration; a little more is
// allowed for the uptime's resolution and for clock drift.
bool agent_restarted(const SnmpReport& now, const SnmpReport& before, double elapsed) {
  // Without both uptimes a restart can't be seen here; rate still rejects a counter that went
  // back.
  if (!now.sys_uptime_ticks || !before.sys_uptime_ticks) return false;
  if (*now.sys_uptime_ticks < *before.sys_uptime_ticks) return true;
  double advanced = static_cast<double>(*now.sys_uptime_ticks - *before.sys_uptime_ticks) /
                    static_cast<double>(kTicksPerSecond);
  // With 60 s elapsed and a poll of 499 ms, slack is 0.5 + 0.05 + 0.06 = 0.61 s, so an advance
  // under 59.39 s means a restart. This catches what the comparison above can't: an uptime that
  // went from 10 s to 40 s in those 60 s has risen, yet the agent started over.
  double slack = static_cast<double>(now.duration_ms + 1) / 1000 + kUptimeSlackS + elapsed * kUptimeDrift;
  return advanced < elapsed - slack;
}

}  // namespace

std::string render_value(const ber::SnmpValue& value) {
  // There is one overload per kind of value and no catch-all, so a new kind without an overload
  // fails to compile instead of rendering as something else.
  struct Render {
    std::string operator()(const ber::Integer& v) { return fmt::format("{}", v.value); }
    std::string operator()(const ber::OctetString& v) {
      if (printable(v.bytes)) return trimmed(v.bytes);
      // Bytes that aren't text become colon-separated hex: 00 1a 2b gives "00:1a:2b".
      return fmt::format("{:02x}", fmt::join(v.bytes, ":"));
    }
    std::string operator()(const ber::Null&) { return {}; }
    std::string operator()(const ber::ObjectId& v) { return ber::to_string(v.oid); }
    std::string operator()(const ber::IpAddress& v) {
      return fmt::format("{}.{}.{}.{}", v.octets[0], v.octets[1], v.octets[2], v.octets[3]);
    }
    std::string operator()(const ber::Counter32& v) { return fmt::format("{}", v.value); }
    std::string operator()(const ber::Gauge32& v) { return fmt::format("{}", v.value); }
    std::string operator()(const ber::TimeTicks& v) { return fmt::format("{}", v.value); }
    std::string operator()(const ber::Opaque& v) { return fmt::format("opaque({} bytes)", v.bytes.size()); }
    std::string operator()(const ber::Counter64& v) { return fmt::format("{}", v.value); }
    std::string operator()(const ber::NoSuchObject&) { return "noSuchObject"; }
    std::string operator()(const ber::NoSuchInstance&) { return "noSuchInstance"; }
    std::string operator()(const ber::EndOfMibView&) { return "endOfMibView"; }
  };
  return std::visit(Render{}, value);
}

std::optional<std::string> system_text(const ber::SnmpValue& value) {
  // Exceptions are turned away before rendering, or a missing scalar would be stored as the text
  // "noSuchObject".
  if (ber::is_exception(value)) return std::nullopt;
  return render_value(value);
}

std::optional<std::uint64_t> uptime_ticks(const ber::SnmpValue& value) { return non_negative(value); }

void merge_interface_column(SnmpInterface& row, bool extended, std::uint32_t column, const ber::SnmpValue& value) {
  if (extended) {
    merge_if_x_table(row, column, value);
  } else {
    merge_if_table(row, column, value);
  }
}

// Fills in the rates of a report from an earlier one, matching rows by ifIndex. When no comparison
// is possible the rates are left as they came, so the report must arrive with them unset.
void compute_interface_rates(SnmpReport& report, const SnmpReport& previous, Instant previous_at, Instant now) {
  double elapsed = seconds_between(previous_at, now);
  if (elapsed <= 0) return;
  // An agent that restarted reset its counters: the differences mean nothing.
  if (agent_restarted(report, previous, elapsed)) return;
  std::unordered_map<std::uint32_t, const SnmpInterface*> before;
  before.reserve(previous.interfaces.size());
  // The map points into previous.interfaces, which is not changed while the map lives. If an index
  // occurs twice, emplace keeps the first row.
  for (const SnmpInterface& row : previous.interfaces) before.emplace(row.index, &row);
  for (SnmpInterface& row : report.interfaces) {
    auto it = before.find(row.index);
    // An interface that wasn't in the earlier report has nothing to compare with and gets its
    // first rate at the next good poll that still lists it.
    if (it == before.end()) continue;
    const SnmpInterface& old = *it->second;
    row.in_bps = rate(row.in_octets, row.in_octets_bits, old.in_octets, old.in_octets_bits, elapsed);
    row.out_bps = rate(row.out_octets, row.out_octets_bits, old.out_octets, old.out_octets_bits, elapsed);
  }
}

}  // namespace pelmo_core::snmp::poll
