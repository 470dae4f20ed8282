#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/records.h"

// The texts of the broadcast channel: each one compact JSON object with its keys
// in byte-wise ascending order.
namespace pelmod::server {

using pelmo_core::store::Id32;

// One sent echo: (device id, Unix ms).
struct SentSample {
  Id32 device_id = 0;
  std::int64_t at_ms = 0;
};

// One ping result: (device id, success, round trip in ms, Unix ms).
struct ResultSample {
  Id32 device_id = 0;
  bool ok = false;
  std::optional<double> rtt_ms;  // none, or not finite: written as null
  std::int64_t at_ms = 0;
};

// {"now":…,"results":[[id,ok,rtt,at],…],"sent":[[id,at],…],"type":"probes"}, oldest first.
std::string probes_message(std::int64_t now_ms, const std::vector<ResultSample>& results,
                           const std::vector<SentSample>& sent);

// {"at":…,"event_id":…,"from":…,"id":…,"to":…,"type":"status_changed"}; the
// states as their texts ("unknown", "up", "suspect", "down").
std::string status_changed_message(std::int64_t at, std::optional<std::int64_t> event_id, std::string_view from,
                                   Id32 device_id, std::string_view to);

// {"at":…,"duration_ms":…,"error":…,"id":…,"interfaces":…,"sys_name":…,"type":"snmp_polled"}.
std::string snmp_polled_message(std::int64_t at, std::uint64_t duration_ms, const std::optional<std::string>& error,
                                Id32 device_id, std::size_t interfaces, const std::optional<std::string>& sys_name);

// {"devices":…,"maps":…,"type":"changed"}.
std::string changed_message(bool devices, bool maps);

// {"type":"acks"}.
std::string acks_message();

}  // namespace pelmod::server
