/*
 * Works out what a stream client has to be told about the engine's snapshot and writes it as a
 * JSON message. status_update compares the told snapshot with the new one through status_changes,
 * which judges each device by its fingerprint, and hands the result to status_message. The changes
 * point into the new snapshot, which must therefore stay alive until the text is written.
 */
#include "api/stream/status.h"

#include <cmath>
#include <limits>

#include "engine/status_json.h"
#include "json/bind.h"

namespace pelmod::api {
namespace {

using pelmo_core::engine::DeviceStatus;

// `x` rounded half away from zero into T, saturating at T's ends; NaN is 0.
template <class T, class F>
T rounded(F x) {
  // NaN would fail both comparisons below and reach the cast, which is undefined for it.
  if (std::isnan(x)) return 0;
  const F r = std::round(x);
  // The largest 64-bit integer becomes 2^63 as a double, one too many for T, so equality must
  // saturate too.
  if (r >= static_cast<F>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  if (r <= static_cast<F>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  return static_cast<T>(r);
}

// The status message: every object's keys in byte order.
struct StatusMessage {
  const std::vector<const DeviceStatus*>* devices = nullptr;
  bool full = false;
  std::uint64_t now = 0;
  const std::vector<std::uint32_t>* removed = nullptr;
};

}  // namespace
}  // namespace pelmod::api

template <>
struct pelmo_core::json::Record<pelmod::api::StatusMessage> {
  using R = pelmod::api::StatusMessage;
  static constexpr std::string_view name = "StatusMessage";
  static constexpr auto fields = std::tuple{required("devices", &R::devices), required("full", &R::full),
                                            required("now", &R::now), required("removed", &R::removed),
                                            constant("type", "status")};
};

namespace pelmod::api {

StatusFingerprint fingerprint(const DeviceStatus& status) {
  StatusFingerprint f;
  f.state = static_cast<std::uint8_t>(status.state);
  f.since = status.since;
  // Tenths keep tiny jitter from counting as a change: 12.31 and 12.34 ms both give 123. With no
  // round trip known it is -1.
  f.rtt_tenths = status.last_rtt_ms ? rounded<std::int64_t>(*status.last_rtt_ms * 10.0) : -1;
  f.loss_tenths = rounded<std::int32_t>(status.loss_pct * 10.0F);
  f.received = status.received;
  f.misses = status.consecutive_misses;
  if (status.snmp) {
    f.snmp_polled_at = status.snmp->polled_at.value_or(0);
    // Only whether there is an error counts, so a new error text alone is no change.
    f.snmp_failing = status.snmp->last_error.has_value();
  }
  f.paused = status.paused;
  return f;
}

StatusChanges status_changes(const std::vector<DeviceStatus>& told, const std::vector<DeviceStatus>& now, bool all) {
  StatusChanges changes;
  // One walk over both lists, which must be in ascending id order. Told 1, 2, 4 and now 2, 3: 1 is
  // removed, 2 compared, 3 sent as new, and 4 removed by the last loop.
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

std::string status_message(const StatusChanges& changes, bool full, std::uint64_t now) {
  std::string text;
  text.reserve(64 + changes.devices.size() * 256);
  pelmo_core::json::Writer w(text);
  pelmo_core::json::write<pelmo_core::json::Order::Sorted>(w, StatusMessage{&changes.devices, full, now, &changes.removed});
  return text;
}

std::optional<std::string> status_update(const std::vector<DeviceStatus>* told, const std::vector<DeviceStatus>& now,
                                         std::uint64_t unix_now) {
  static const std::vector<DeviceStatus> kNothing;
  const StatusChanges changes = status_changes(told != nullptr ? *told : kNothing, now, told == nullptr);
  // A client told nothing yet gets a full message even when there are no devices; later ones are
  // skipped when nothing changed.
  if (told != nullptr && changes.empty()) return std::nullopt;
  return status_message(changes, told == nullptr, unix_now);
}

}  // namespace pelmod::api
