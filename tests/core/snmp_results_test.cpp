// What polls become: value texts, interface rows from walked columns, bit
// rates between good polls, and the summary and last good report of a device.
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "snmp/results.h"

using namespace pelmo_core::snmp;
using namespace pelmo_core::snmp::poll;
using namespace std::chrono_literals;
namespace ber = pelmo_core::snmp::ber;

namespace {

// The rate tests use distances from this instant: they step forward from it, and once one second
// back.
const Instant kResultsT0 = Instant{} + 5000s;
// Wall time is kept apart from the instants above: rates come from instants, while this value
// appears in the summary as whole seconds since 1970, here 1700000000.
const WallTime kWall = WallTime{} + std::chrono::seconds(1700000000);

// The length comes from the view, and a literal passed here ends at its first zero byte. Values
// that contain a zero byte are therefore built from braces in the tests.
ber::OctetString octets(std::string_view s) { return ber::OctetString{ber::Bytes(s.begin(), s.end())}; }

// Both counters get the same width, which decides how far a counter may move between polls. The
// other fields keep their defaults, so a row counts as down until a test sets oper_up.
SnmpInterface row(std::uint32_t index, std::uint64_t in, std::uint64_t out, std::uint8_t bits = 32) {
  SnmpInterface r;
  r.index = index;
  r.in_octets = in;
  r.out_octets = out;
  r.in_octets_bits = bits;
  r.out_octets_bits = bits;
  return r;
}

// With no error set the report counts as a good poll. Without an uptime the restart check has
// nothing to compare, so rates depend on the counters and the elapsed time alone.
SnmpReport report_of(std::vector<SnmpInterface> rows, std::optional<std::uint64_t> uptime = std::nullopt) {
  SnmpReport r;
  r.device_id = 3;
  r.sys_uptime_ticks = uptime;
  r.interfaces = std::move(rows);
  return r;
}

}  // namespace

// Printable octets become text with the outer white space cut off and an inner tab kept. One
// unprintable byte, such as a trailing zero or 0x7F, turns the whole string into lower-case hex
// pairs joined by colons, with nothing trimmed. The largest counters guard against a signed or
// narrowed conversion.
TEST(SnmpResults, ValueTexts) {
  struct Case {
    ber::SnmpValue value;
    std::string text;
  };
  const Case cases[] = {
      {ber::Integer{-42}, "-42"},
      {ber::Integer{0}, "0"},
      {octets("eth0"), "eth0"},
      {octets("  eth0\r\n"), "eth0"},
      {octets("a\tb"), "a\tb"},
      {octets(""), ""},
      {octets(" \t "), ""},
      {ber::OctetString{{'e', 't', 'h', '0', 0}}, "65:74:68:30:00"},
      {ber::OctetString{{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}}, "00:1a:2b:3c:4d:5e"},
      {ber::OctetString{{0x7F}}, "7f"},
      {ber::Null{}, ""},
      {ber::ObjectId{{1, 3, 6, 1, 4, 1, 9}}, "1.3.6.1.4.1.9"},
      {ber::ObjectId{}, ""},
      {ber::IpAddress{{10, 0, 0, 1}}, "10.0.0.1"},
      {ber::Counter32{4294967295u}, "4294967295"},
      {ber::Gauge32{7}, "7"},
      {ber::TimeTicks{123456}, "123456"},
      {ber::Counter64{18446744073709551615ULL}, "18446744073709551615"},
      {ber::Opaque{{1, 2, 3, 4, 5}}, "opaque(5 bytes)"},
      {ber::NoSuchObject{}, "noSuchObject"},
      {ber::NoSuchInstance{}, "noSuchInstance"},
      {ber::EndOfMibView{}, "endOfMibView"},
  };
  for (const Case& c : cases) EXPECT_EQ(render_value(c.value), c.text) << c.text;
}

// An exception value such as noSuchObject means the agent has no answer and gives nullopt, while
// Null is an answer with empty text. Callers can tell the two apart.
TEST(SnmpResults, SystemValues) {
  EXPECT_EQ(system_text(octets(" router ")), "router");
  EXPECT_EQ(system_text(ber::NoSuchObject{}), std::nullopt);
  EXPECT_EQ(system_text(ber::EndOfMibView{}), std::nullopt);
  EXPECT_EQ(system_text(ber::Null{}), "");
  // Uptime is taken from any of these numeric types, not just TimeTicks. A negative Integer or
  // digits sent as text give nullopt, never a wrapped or parsed number.
  struct Case {
    ber::SnmpValue value;
    std::optional<std::uint64_t> ticks;
  };
  const Case cases[] = {
      {ber::TimeTicks{123456}, 123456},  {ber::Counter32{5}, 5},   {ber::Gauge32{6}, 6},
      {ber::Counter64{1ULL << 40}, 1ULL << 40}, {ber::Integer{9}, 9}, {ber::Integer{-1}, std::nullopt},
      {octets("100"), std::nullopt},      {ber::NoSuchInstance{}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(uptime_ticks(c.value), c.ticks) << render_value(c.value);
}

// The flag selects the table, so a column number means nothing without it: 10 is the input octets
// when it is false and the output octets when it is true. Values merge one by one into the same
// row.
TEST(SnmpResults, InterfaceColumnsFillTheirFields) {
  SnmpInterface r;
  merge_interface_column(r, false, 2, octets("GigabitEthernet0/1 "));
  merge_interface_column(r, false, 3, ber::Integer{6});
  merge_interface_column(r, false, 7, ber::Integer{2});
  merge_interface_column(r, false, 8, ber::Integer{1});
  merge_interface_column(r, false, 14, ber::Counter32{12});
  // A negative error count must end as 0; a plain cast to unsigned would report a huge number of
  // errors.
  merge_interface_column(r, false, 20, ber::Integer{-5});
  merge_interface_column(r, true, 1, octets(""));
  merge_interface_column(r, true, 18, octets(""));
  EXPECT_EQ(r.descr, "GigabitEthernet0/1");
  EXPECT_EQ(r.if_type, 6u);
  EXPECT_FALSE(r.admin_up);
  EXPECT_TRUE(r.oper_up);
  EXPECT_EQ(r.in_errors, 12u);
  EXPECT_EQ(r.out_errors, 0u);
  EXPECT_EQ(r.name, "");         // an empty name is still a name
  EXPECT_EQ(r.alias, std::nullopt);  // an empty alias is none
  merge_interface_column(r, true, 18, octets("to core"));
  EXPECT_EQ(r.alias, "to core");

  struct Status {
    ber::SnmpValue value;
    bool up;
  };
  // Status 1 means up whichever integer type carries it. Other numbers, the text "1" and Null mean
  // down.
  const Status statuses[] = {{ber::Integer{1}, true},    {ber::Integer{7}, false}, {ber::Gauge32{1}, true},
                             {ber::Integer{-1}, false},  {octets("1"), false},     {ber::Null{}, false}};
  for (const Status& s : statuses) {
    SnmpInterface oper;
    // Starting from the opposite of the expected state proves that the merge wrote the field, down
    // as well as up.
    oper.oper_up = !s.up;
    merge_interface_column(oper, false, 8, s.value);
    EXPECT_EQ(oper.oper_up, s.up) << render_value(s.value);
  }
  SnmpInterface t;
  merge_interface_column(t, false, 3, ber::Integer{-6});
  EXPECT_EQ(t.if_type, 0u);
  merge_interface_column(t, false, 3, ber::Counter64{0x100000006ULL});
  EXPECT_EQ(t.if_type, 6u);  // low 32 bits
  // Text sets the type back from 6 to 0, so an unusable value overwrites here. The wide octet
  // counters behave differently and keep their old value.
  merge_interface_column(t, false, 3, octets("x"));
  EXPECT_EQ(t.if_type, 0u);
}

// ifHighSpeed counts in units of 1,000,000 bit/s, so 10000 becomes 10,000,000,000, more than the
// 32-bit ifSpeed can hold. A positive high speed replaces ifSpeed; 0 or a negative one leaves it.
// The multiplication stops at the 64-bit maximum instead of wrapping to a small speed.
TEST(SnmpResults, SpeedFromIfSpeedOrIfHighSpeed) {
  struct Case {
    const char* what;
    std::vector<std::pair<bool, ber::SnmpValue>> steps;  // (extended, value) of ifSpeed or ifHighSpeed
    std::uint64_t speed;
  };
  const Case cases[] = {
      {"high speed replaces a saturated ifSpeed", {{false, ber::Gauge32{4294967295u}}, {true, ber::Gauge32{10000}}},
       10000000000ULL},
      {"high speed 0 keeps ifSpeed", {{false, ber::Gauge32{4294967295u}}, {true, ber::Gauge32{0}}}, 4294967295u},
      {"a negative high speed keeps ifSpeed", {{false, ber::Gauge32{100}}, {true, ber::Integer{-1}}}, 100},
      {"ifSpeed as a negative Integer", {{false, ber::Integer{-100}}}, 0},
      {"ifSpeed as text", {{false, octets("fast")}}, 0},
      {"only the first ifSpeed counts", {{false, ber::Gauge32{10}}, {false, ber::Gauge32{20}}}, 10},
      {"high speed alone", {{true, ber::Integer{25}}}, 25000000},
      {"a huge high speed saturates", {{true, ber::Counter64{std::numeric_limits<std::uint64_t>::max()}}},
       std::numeric_limits<std::uint64_t>::max()},
  };
  for (const Case& c : cases) {
    SnmpInterface r;
    // Column 15 of the extended table is ifHighSpeed and column 5 of the basic one is ifSpeed. The
    // order of the steps matters, because a second ifSpeed does not replace a speed already set.
    for (const auto& [extended, value] : c.steps) merge_interface_column(r, extended, extended ? 15 : 5, value);
    EXPECT_EQ(r.speed_bps, c.speed) << c.what;
  }
}

TEST(SnmpResults, OctetCountersPreferTheWideOnes) {
  SnmpInterface r;
  merge_interface_column(r, false, 10, ber::Counter32{0});
  merge_interface_column(r, false, 10, ber::Counter32{500});  // still 0: taken
  EXPECT_EQ(r.in_octets, 500u);
  merge_interface_column(r, false, 10, ber::Counter32{600});  // already set: kept
  EXPECT_EQ(r.in_octets, 500u);
  EXPECT_EQ(r.in_octets_bits, 32);
  // The wide counter replaces a narrow value already stored and changes the width with it. Rates
  // rely on value and width belonging together.
  merge_interface_column(r, true, 6, ber::Counter64{1ULL << 40});
  EXPECT_EQ(r.in_octets, 1ULL << 40);
  EXPECT_EQ(r.in_octets_bits, 64);
  // Neither a negative number nor text may disturb a wide value already taken.
  merge_interface_column(r, true, 6, ber::Integer{-3});
  merge_interface_column(r, true, 6, octets("x"));
  EXPECT_EQ(r.in_octets, 1ULL << 40);

  merge_interface_column(r, false, 16, ber::Integer{-9});
  EXPECT_EQ(r.out_octets, 0u);
  merge_interface_column(r, true, 10, ber::Counter64{77});
  EXPECT_EQ(r.out_octets, 77u);
  EXPECT_EQ(r.out_octets_bits, 64);
  merge_interface_column(r, false, 99, ber::Counter32{1});  // a column nobody walks
  EXPECT_EQ(r.out_octets, 77u);
}

// A rate is the counter's growth times 8, divided by the elapsed seconds: (1750000 - 1000000) * 8
// / 60 = 100000 bit/s. Where growth or time can't be trusted the result is nullopt, which differs
// from 0, the rate of an idle interface.
TEST(SnmpResults, RatesBetweenTwoGoodPolls) {
  struct Case {
    const char* what;
    SnmpInterface before;
    SnmpInterface after;
    std::chrono::nanoseconds elapsed;
    std::optional<double> in_bps;
  };
  const Case cases[] = {
      {"60 s apart", row(1, 1000000, 0), row(1, 1750000, 0), 60s, 100000.0},
      {"fractions of a second count", row(1, 0, 0), row(1, 1000, 0), 1500ms, 8000.0 / 1.5},
      {"a counter that went back", row(1, 1000000, 0), row(1, 500000, 0), 60s, std::nullopt},
      {"a 32-bit counter at its top", row(1, 0, 0), row(1, 4294967295u, 0), 1s, 4294967295.0 * 8},
      {"a 32-bit counter cannot move more than 2^32 - 1", row(1, 1, 0), row(1, 1ULL << 40, 0), 1s, std::nullopt},
      {"a 64-bit counter can", row(1, 1, 0, 64), row(1, (1ULL << 40) + 1, 0, 64), 8s, static_cast<double>(1ULL << 40)},
      {"the counter changed width", row(1, 1000, 0, 32), row(1, 5000, 0, 64), 1s, std::nullopt},
      {"no time passed", row(1, 1000, 0), row(1, 2000, 0), 0s, std::nullopt},
  };
  for (const Case& c : cases) {
    SnmpReport now = report_of({c.after});
    // Rates are written into the later report in place; the earlier one just supplies the old
    // counters.
    compute_interface_rates(now, report_of({c.before}), kResultsT0, kResultsT0 + c.elapsed);
    EXPECT_EQ(now.interfaces[0].in_bps, c.in_bps) << c.what;
  }

  // Rows are matched by index; a row without a partner gets no rate.
  SnmpReport now = report_of({row(1, 100, 100), row(4, 100, 100)});
  // Index 4 grew by 100 in and 50 out within one second, giving 800 and 400. Index 1 stands first,
  // as index 2 does in the old report, so pairing by position would wrongly give it a rate.
  compute_interface_rates(now, report_of({row(2, 0, 0), row(4, 0, 50)}), kResultsT0, kResultsT0 + 1s);
  EXPECT_EQ(now.interfaces[0].in_bps, std::nullopt);
  EXPECT_EQ(now.interfaces[1].in_bps, 800.0);
  EXPECT_EQ(now.interfaces[1].out_bps, 400.0);

  // An earlier "now" than the previous poll gives no rates.
  SnmpReport back = report_of({row(1, 2000, 0)});
  // The counter grows by 1000 here, so the negative elapsed time is the sole reason for the
  // missing rate.
  compute_interface_rates(back, report_of({row(1, 1000, 0)}), kResultsT0, kResultsT0 - 1s);
  EXPECT_EQ(back.interfaces[0].in_bps, std::nullopt);
}

// sysUpTime counts hundredths of a second, so 60 s should add 6000 ticks. A clear shortfall means
// the agent restarted and its counters began again, even if they now exceed the old values. An
// unknown uptime on either side proves no restart, and rates are kept.
TEST(SnmpResults, AnAgentRestartGivesNoRates) {
  struct Case {
    const char* what;
    std::optional<std::uint64_t> before;  // sysUpTime ticks
    std::optional<std::uint64_t> after;
    std::uint64_t duration_ms;  // of the later poll
    bool rates;
  };
  // The shortfall of 905990 is 10 ticks, or 0.1 s, which is tolerated. That of 905000 is 1000
  // ticks, or 10 s: a poll lasting 10.5 s can explain it, one lasting 9 s cannot.
  const Case cases[] = {
      // The counters started again from zero and grew past the old values.
      {"sysUpTime went back", 900000, 500, 0, false},
      {"sysUpTime advanced less than the time that passed", 900000, 901000, 0, false},
      {"sysUpTime advanced with the clock", 900000, 906000, 0, true},
      {"within the resolution and drift allowed", 900000, 905990, 0, true},
      {"within the later poll's duration", 900000, 905000, 10500, true},
      {"beyond it", 900000, 905000, 9000, false},
      {"unknown before", std::nullopt, 10, 0, true},
      {"unknown after", 900000, std::nullopt, 0, true},
  };
  for (const Case& c : cases) {
    // Both counters grow from 10 to 9000000, so the check for a counter that went back cannot hide
    // a mistake in the uptime check.
    SnmpReport now = report_of({row(1, 9000000, 9000000)}, c.after);
    now.duration_ms = c.duration_ms;
    compute_interface_rates(now, report_of({row(1, 10, 10)}, c.before), kResultsT0, kResultsT0 + 60s);
    EXPECT_EQ(now.interfaces[0].in_bps.has_value(), c.rates) << c.what;
    EXPECT_EQ(now.interfaces[0].out_bps.has_value(), c.rates) << c.what;
  }
}

TEST(SnmpResults, HistoryKeepsTheLastGoodReport) {
  PollHistory h;
  SnmpReport first = report_of({row(1, 1000000, 0), row(2, 0, 0)}, 123456);
  first.sys_name = "core-1";
  first.sys_descr = "router";
  first.interfaces[0].oper_up = true;
  first.duration_ms = 40;
  auto a = apply_report(h, first, kResultsT0, kWall);
  EXPECT_EQ(a->interfaces[0].in_bps, std::nullopt);  // the first good poll has no rates
  ASSERT_TRUE(h.summary);
  // The uptime is shown in whole seconds: 123456 ticks / 100 gives 1234, with the rest cut off.
  // Two interfaces follow, one of them up.
  EXPECT_EQ(*h.summary, (SnmpSummary{"core-1", "router", 1234, 2, 1, 40, std::nullopt, 1700000000}));
  EXPECT_EQ(h.last_good_report, a);
  EXPECT_EQ(h.last_good_at, kResultsT0);

  // A failed poll keeps the names and counts, adds its error and leaves the good report.
  SnmpReport failed = report_of({});
  failed.error = "no response (2 retries) during system group";
  failed.duration_ms = 6000;
  auto b = apply_report(h, failed, kResultsT0 + 30s, kWall + 30s);
  EXPECT_EQ(b->error, failed.error);
  // Only the duration, the error and the time of the poll differ from the summary before.
  EXPECT_EQ(*h.summary, (SnmpSummary{"core-1", "router", 1234, 2, 1, 6000, failed.error, 1700000030}));
  EXPECT_EQ(h.last_good_report, a);
  EXPECT_EQ(h.last_good_at, kResultsT0);

  // The next good poll compares with the last good one, over the longer time.
  SnmpReport third = report_of({row(1, 1750000, 0), row(2, 0, 0)}, 129456);
  third.duration_ms = 35;
  auto c = apply_report(h, third, kResultsT0 + 60s, kWall + 60s);
  // The growth of 750000 octets is divided by the 60 s since the first poll. Measured from the
  // failed poll at 30 s it would come out twice as high.
  EXPECT_EQ(c->interfaces[0].in_bps, 100000.0);
  EXPECT_EQ(c->interfaces[1].in_bps, 0.0);
  // A good poll replaces names and counts even when it brings none: the names become nullopt, no
  // row is up, and the earlier error is cleared.
  EXPECT_EQ(*h.summary, (SnmpSummary{std::nullopt, std::nullopt, 1294, 2, 0, 35, std::nullopt, 1700000060}));
  EXPECT_EQ(h.last_good_report, c);
  // Shared reports are never changed afterwards.
  EXPECT_EQ(a->interfaces[0].in_octets, 1000000u);
}

TEST(SnmpResults, AFirstPollThatFailsAndAClockBefore1970) {
  PollHistory h;
  SnmpReport failed = report_of({});
  failed.error = "genErr (index 2)";
  // With no earlier summary to carry over, names and uptime stay absent and the counts 0. The wall
  // time lies 10 s before 1970 and is stored as 0, not as a negative or wrapped number.
  apply_report(h, failed, kResultsT0, WallTime{} - 10s);
  ASSERT_TRUE(h.summary);
  EXPECT_EQ(*h.summary, (SnmpSummary{std::nullopt, std::nullopt, std::nullopt, 0, 0, 0, "genErr (index 2)", 0}));
  EXPECT_EQ(h.last_good_report, nullptr);
  EXPECT_EQ(h.last_good_at, std::nullopt);
}
