/*
 * Finds what changed between two device snapshots and writes it as one JSON status message. Both
 * snapshots are walked once in id order, and devices present in both are compared by fingerprint.
 * The changes hold pointers into the newer snapshot, which must therefore outlive them until the
 * message is written.
 */
#include "api/stream_status.h"

#include <cmath>
#include <limits>

#include "api/answers.h"

namespace pelmod::api {
namespace {

using pelmo_core::engine::DeviceStatus;

// `x` rounded half away from zero into T, saturating at T's ends; NaN is 0.
template <class T, class F>
T rounded(F x) {
  // NaN and out-of-range values are handled before the cast, which would be undefined for them.
  if (std::isnan(x)) return 0;
  const F r = std::round(x);
  // Compared with >= because the largest 64-bit integer becomes 2^63 as a floating-point number,
  // one more than T can hold.
  if (r >= static_cast<F>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  if (r <= static_cast<F>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  return static_cast<T>(r);
}

void write_summary(Writer& w, const pelmo_core::snmp::SnmpSummary* summary) {
  w.key("snmp");
  // The key is written even without a summary, with null as its value.
  if (summary == nullptr) {
    w.null();
    return;
  }
  w.begin_object();
  w.key("interfaces").u64(summary->interfaces);
  w.key("interfaces_up").u64(summary->interfaces_up);
  w.key("last_error").opt_string(summary->last_error);
  w.key("last_poll_ms").opt_u64(summary->last_poll_ms);
  w.key("polled_at").opt_u64(summary->polled_at);
  w.key("sys_descr").opt_string(summary->sys_descr);
  w.key("sys_name").opt_string(summary->sys_name);
  w.key("sys_uptime_s").opt_u64(summary->sys_uptime_s);
  w.end_object();
}

// The calls follow the byte order of the keys, which is why the summary sits between "since" and
// "state"; a new field must go in at its sorted place.
void write_entry(Writer& w, const DeviceStatus& status) {
  w.begin_object();
  w.key("consecutive_misses").u64(status.consecutive_misses);
  w.key("id").u64(status.id);
  w.key("last_rtt_ms").opt_f64(status.last_rtt_ms);
  w.key("loss_pct").f64(static_cast<double>(status.loss_pct));
  w.key("paused").boolean(status.paused);
  w.key("received").u64(status.received);
  w.key("sent").u64(status.sent);
  w.key("since").u64(status.since);
  write_summary(w, status.snmp.get());
  w.key("state").string(api::state_name(status.state));
  w.key("state_age_s").u64(status.state_age_s);
  w.end_object();
}

}  // namespace

// `sent` and `state_age_s` are written in an entry but not compared here, so a change in them
// alone resends nothing.
StatusFingerprint fingerprint(const DeviceStatus& status) {
  StatusFingerprint f;
  f.state = static_cast<std::uint8_t>(status.state);
  f.since = status.since;
  // 12.34 ms gives 123 and so does 12.3 ms, while 12.36 ms gives 124. A trip of 0.04 ms gives 0,
  // distinct from the -1 of no trip.
  f.rtt_tenths = status.last_rtt_ms ? rounded<std::int64_t>(*status.last_rtt_ms * 10.0) : -1;
  f.loss_tenths = rounded<std::int32_t>(status.loss_pct * 10.0F);
  f.received = status.received;
  f.misses = status.consecutive_misses;
  if (status.snmp) {
    f.snmp_polled_at = status.snmp->polled_at.value_or(0);
    f.snmp_failing = status.snmp->last_error.has_value();
  }
  f.paused = status.paused;
  return f;
}

// A merge that relies on both lists ascending by id. With told 1, 2, 4 and now 2, 3: 1 is removed,
// 2 is compared, 3 is new, and 4 is removed by the last loop.
StatusChanges status_changes(const std::vector<DeviceStatus>& told, const std::vector<DeviceStatus>& now, bool all) {
  StatusChanges changes;
  auto old = told.begin();
  for (const DeviceStatus& status : now) {
    for (; old != told.end() && old->id < status.id; ++old) changes.removed.push_back(old->id);
    const bool known = old != told.end() && old->id == status.id;
    if (all || !known || fingerprint(*old) != fingerprint(status)) changes.devices.push_back(&status);
    if (known) ++old;
  }
  for (; old != told.end(); ++old) changes.removed.push_back(old->id);
  return changes;
}

// The comparison must come before `told_` is overwritten. The result points into `snapshot`, not
// into the stored copy.
StatusChanges StatusMemory::update(const std::vector<DeviceStatus>& snapshot, bool all) {
  StatusChanges changes = status_changes(told_, snapshot, all);
  told_ = snapshot;
  return changes;
}

std::string status_message(const StatusChanges& changes, bool full, std::uint64_t now) {
  std::string text;
  text.reserve(64 + changes.devices.size() * 256);
  Writer w(text);
  w.begin_object();
  w.key("devices").begin_array();
  for (const DeviceStatus* status : changes.devices) write_entry(w, *status);
  w.end_array();
  w.key("full").boolean(full);
  w.key("now").u64(now);
  w.key("removed").begin_array();
  for (std::uint32_t id : changes.removed) w.u64(id);
  w.end_array();
  w.key("type").string("status");
  w.end_object();
  return text;
}

std::optional<std::string> status_update(const std::vector<DeviceStatus>* told, const std::vector<DeviceStatus>& now,
                                         std::uint64_t unix_now) {
  // Null and empty differ: null gives a full message even when there are no devices, while an
  // empty list counts as already told and gives none if nothing was added.
  static const std::vector<DeviceStatus> kNothing;
  const StatusChanges changes = status_changes(told != nullptr ? *told : kNothing, now, told == nullptr);
  if (told != nullptr && changes.empty()) return std::nullopt;
  return status_message(changes, told == nullptr, unix_now);
}

}  // namespace pelmod::api
