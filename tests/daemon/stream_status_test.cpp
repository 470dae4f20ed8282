// What a live stream sends of the status snapshot: the fingerprint's fields and
// rounding, the deltas and removals a client's memory gives, and the status
// message's exact text with its sorted keys.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "api/stream/status.h"

namespace {

namespace api = pelmod::api;
using pelmo_core::engine::DeviceStatus;
using pelmo_core::engine::PingState;

// Baseline status that the tests alter one field at a time. The RTT of 1.04 lies inside a tenth
// (10.4 rounds to 10), so small shifts can be tried on both sides of the rounding edge. Fields not
// set here keep their defaults, and the exact message text below relies on them.
DeviceStatus device(std::uint32_t id) {
  DeviceStatus s;
  s.id = id;
  s.state = PingState::Up;
  s.since = 1000;
  s.last_rtt_ms = 1.04;
  s.received = 5;
  return s;
}

// Reads through the pointers in the changes, so the snapshot they point into must still be alive.
// Order is kept, which lets callers check it too.
std::vector<std::uint32_t> ids(const api::StatusChanges& changes) {
  std::vector<std::uint32_t> out;
  for (const DeviceStatus* s : changes.devices) out.push_back(s->id);
  return out;
}

// What one client was told, as a stream session keeps it: each update
// compares with the last snapshot and remembers the new one.
struct Told {
  // Empty until the first update; afterwards a copy of its own, so editing a snapshot in place
  // does not alter what the client was told.
  std::vector<DeviceStatus> last;

  api::StatusChanges update(const std::vector<DeviceStatus>& snapshot, bool all) {
    // Compare before overwriting: in the other order the snapshot would be compared with itself
    // and a partial update would find nothing.
    api::StatusChanges changes = api::status_changes(last, snapshot, all);
    last = snapshot;
    return changes;
  }
};

TEST(StreamStatus, TheFingerprintRoundsToTenthsAndSaturates) {
  struct Case {
    std::optional<double> rtt;
    std::int64_t rtt_tenths;
    float loss;
    std::int32_t loss_tenths;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {std::nullopt, -1, 0.0F, 0},
      {1.04, 10, 33.333332F, 333},
      {1.05, 11, 0.05F, 1},  // halves away from zero
      {-0.05, -1, -0.05F, -1},
      {std::nan(""), 0, std::nanf(""), 0},
      {inf, INT64_MAX, std::numeric_limits<float>::infinity(), INT32_MAX},
      {-inf, INT64_MIN, -3e38F, INT32_MIN},
      {1e300, INT64_MAX, 1e10F, INT32_MAX},
  };
  for (const Case& c : cases) {
    DeviceStatus s = device(1);
    s.last_rtt_ms = c.rtt;
    s.loss_pct = c.loss;
    api::StatusFingerprint f = api::fingerprint(s);
    EXPECT_EQ(f.rtt_tenths, c.rtt_tenths) << c.rtt.value_or(-99);
    EXPECT_EQ(f.loss_tenths, c.loss_tenths) << c.loss;
  }
  // No summary and a summary never polled give the same fingerprint, so merely attaching an empty
  // one does not count as a change.
  DeviceStatus s = device(1);
  EXPECT_EQ(api::fingerprint(s).snmp_polled_at, 0U);
  EXPECT_FALSE(api::fingerprint(s).snmp_failing);
  s.snmp = std::make_shared<pelmo_core::snmp::SnmpSummary>();
  EXPECT_EQ(api::fingerprint(s).snmp_polled_at, 0U);
  EXPECT_FALSE(api::fingerprint(s).snmp_failing);
  pelmo_core::snmp::SnmpSummary failing;
  failing.polled_at = 77;
  failing.last_error = "timeout";
  s.snmp = std::make_shared<pelmo_core::snmp::SnmpSummary>(failing);
  EXPECT_EQ(api::fingerprint(s).snmp_polled_at, 77U);
  EXPECT_TRUE(api::fingerprint(s).snmp_failing);
}

TEST(StreamStatus, OnlyFingerprintChangesResendADevice) {
  using Change = void (*)(DeviceStatus&);
  struct Case {
    const char* what;
    Change change;
    // Whether the next partial update must carry the device.
    bool resent;
  };
  // The baseline RTT is 10 tenths: 1.06 rounds to 11 and is sent, 1.01 rounds to 10 and is not.
  // Likewise a loss of 0.04 still rounds to 0, while 1.7 gives 17.
  const std::vector<Case> cases = {
      {"rtt 1.04 to 1.06", [](DeviceStatus& s) { s.last_rtt_ms = 1.06; }, true},
      {"rtt 1.04 to 1.01", [](DeviceStatus& s) { s.last_rtt_ms = 1.01; }, false},
      {"rtt gone", [](DeviceStatus& s) { s.last_rtt_ms.reset(); }, true},
      {"loss within a tenth", [](DeviceStatus& s) { s.loss_pct = 0.04F; }, false},
      {"loss", [](DeviceStatus& s) { s.loss_pct = 1.7F; }, true},
      {"state", [](DeviceStatus& s) { s.state = PingState::Suspect; }, true},
      {"since", [](DeviceStatus& s) { s.since = 1001; }, true},
      {"received", [](DeviceStatus& s) { s.received = 6; }, true},
      {"misses", [](DeviceStatus& s) { s.consecutive_misses = 1; }, true},
      {"paused", [](DeviceStatus& s) { s.paused = true; }, true},
      {"state age and sent", [](DeviceStatus& s) { s.state_age_s = 99, s.sent = 99; }, false},
      {"snmp name only",
       [](DeviceStatus& s) {
         // polled_at stays 0 here, so the fingerprint matches that of a device with no summary.
         pelmo_core::snmp::SnmpSummary named;
         named.sys_name = "r1";
         s.snmp = std::make_shared<pelmo_core::snmp::SnmpSummary>(named);
       },
       false},
      {"snmp polled",
       [](DeviceStatus& s) {
         pelmo_core::snmp::SnmpSummary polled;
         polled.polled_at = 5;
         s.snmp = std::make_shared<pelmo_core::snmp::SnmpSummary>(polled);
       },
       true},
  };
  for (const Case& c : cases) {
    // A fresh memory for each case keeps one change from leaking into the next.
    Told memory;
    std::vector<DeviceStatus> snapshot = {device(1), device(2)};
    EXPECT_EQ(ids(memory.update(snapshot, true)), (std::vector<std::uint32_t>{1, 2})) << c.what;
    EXPECT_TRUE(memory.update(snapshot, false).empty()) << c.what;
    // Only the second device changes, so a resend must name 2 alone and leave device 1 out.
    c.change(snapshot[1]);
    auto changes = memory.update(snapshot, false);
    EXPECT_EQ(ids(changes), c.resent ? std::vector<std::uint32_t>{2} : std::vector<std::uint32_t>{}) << c.what;
    EXPECT_TRUE(changes.removed.empty()) << c.what;
  }
}

TEST(StreamStatus, AVanishedDeviceIsRemovedOnceAndAReturningOneIsSentAgain) {
  // The changes point into the snapshot, so each snapshot outlives its changes.
  const std::vector<DeviceStatus> three = {device(1), device(2), device(3)};
  const std::vector<DeviceStatus> one = {device(1)};
  const std::vector<DeviceStatus> two = {device(1), device(3)};
  Told memory;
  memory.update(three, true);
  auto gone = memory.update(one, false);
  EXPECT_TRUE(gone.devices.empty());
  // Sorted in a copy because the test does not depend on the order of removals.
  std::vector<std::uint32_t> removed = gone.removed;
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::uint32_t>{2, 3}));
  // The previous update already replaced the memory with the one-device snapshot, so 2 and 3 are
  // not reported again.
  EXPECT_TRUE(memory.update(one, false).empty());
  // Device 3 has the same fingerprint as before, yet it is sent because the last snapshot lacked
  // it. Device 2 is still absent and is not removed a second time.
  auto back = memory.update(two, false);
  EXPECT_EQ(ids(back), (std::vector<std::uint32_t>{3}));
  EXPECT_TRUE(back.removed.empty());
  // A full update sends every device, changed or not.
  EXPECT_EQ(ids(memory.update(two, true)), (std::vector<std::uint32_t>{1, 3}));
}

TEST(StreamStatus, TheMessageHasItsKeysInByteOrder) {
  EXPECT_EQ(api::status_message({}, true, 1700000000),
            R"({"devices":[],"full":true,"now":1700000000,"removed":[],"type":"status"})");

  DeviceStatus plain = device(7);
  plain.state_age_s = 12;
  plain.sent = 6;
  // The float is widened to double when written, hence 33.33333206176758 in the text. The message
  // carries unrounded values; tenths only decide whether a device is sent.
  plain.loss_pct = 33.333333F;  // one in three
  plain.consecutive_misses = 2;
  DeviceStatus polled = device(9);
  polled.state = PingState::Down;
  // JSON has no infinity, so this RTT is written as null.
  polled.last_rtt_ms = std::numeric_limits<double>::infinity();
  polled.loss_pct = 100.0F;
  polled.paused = true;
  pelmo_core::snmp::SnmpSummary summary;
  summary.sys_name = "core";
  summary.sys_uptime_s = 3600;
  summary.interfaces = 4;
  summary.interfaces_up = 3;
  summary.last_poll_ms = 25;
  summary.polled_at = 1699999999;
  polled.snmp = std::make_shared<pelmo_core::snmp::SnmpSummary>(summary);
  api::StatusChanges changes;
  // These are pointers to the locals above, which must outlive the call that encodes them.
  changes.devices = {&plain, &polled};
  changes.removed = {3};
  EXPECT_EQ(api::status_message(changes, false, 5),
            R"({"devices":[)"
            R"({"consecutive_misses":2,"id":7,"last_rtt_ms":1.04,"loss_pct":33.33333206176758,"paused":false,)"
            R"("received":5,"sent":6,"since":1000,"snmp":null,"state":"up","state_age_s":12},)"
            R"({"consecutive_misses":0,"id":9,"last_rtt_ms":null,"loss_pct":100.0,"paused":true,"received":5,)"
            R"("sent":0,"since":1000,"snmp":{"interfaces":4,"interfaces_up":3,"last_error":null,"last_poll_ms":25,)"
            R"("polled_at":1699999999,"sys_descr":null,"sys_name":"core","sys_uptime_s":3600},"state":"down",)"
            R"("state_age_s":0}],"full":false,"now":5,"removed":[3],"type":"status"})");
}

}  // namespace
