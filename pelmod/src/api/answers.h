#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/helpers.h"
#include "api/http.h"
#include "engine/counters.h"
#include "engine/ping_state.h"
#include "settings/settings.h"
#include "engine/status.h"
#include "base/ip.h"
#include "json/value.h"
#include "json/writer.h"
#include "snmp/results.h"
#include "store/records.h"

// The JSON records the API answers with, streamed key by key into the answer's
// buffer. Every key of a record is always written, in its fixed order; an
// absent optional value is null, a non-finite float too (the writer's number
// forms). Nothing here fails: every text is valid UTF-8 once written and
// every number has a written form.
namespace pelmod::api {

using pelmo_core::json::Writer;

// Building blocks for the value kinds that need more than the writer's own
// key(k).u64(n) / .opt_string(s) / ... : each writes one key and its value
// into the object being written.
void put_tags(Writer& w, std::string_view key, const std::vector<std::string>& tags);  // [] when empty
// IPv4 dotted, IPv6 compressed (RFC 5952).
void put_address(Writer& w, std::string_view key, const pelmo_core::net::IpAddr& address);
// "ping": {"enabled","interval_ms","timeout_ms","down_after","up_after"}.
void put_ping(Writer& w, const pelmo_core::settings::PingSettings& ping);
// "snmp": {"enabled","version","community","port","interval_s","timeout_ms","retries"}.
void put_snmp_settings(Writer& w, const pelmo_core::settings::SnmpSettings& snmp);

// The twelve entries of a device row, into an object the caller opened and closes.
void write_device(Writer& w, const pelmo_core::store::Device& device);
// One object: the device's entries, then "status": the status object, or null
// when the snapshot has no entry for the device.
void write_device_view(Writer& w, const pelmo_core::store::Device& device,
                       const pelmo_core::engine::DeviceStatus* status);
// "snmp": the summary object, or null.
void write_snmp_summary(Writer& w, const pelmo_core::snmp::SnmpSummary* summary);

// "unknown", "up", "suspect" or "down"; also as a JSON text for the message
// builders that assemble values instead of streaming them.
std::string_view state_name(pelmo_core::engine::PingState state);
pelmo_core::json::Value state_value(pelmo_core::engine::PingState state);

// The seven entries of a map row, into an object the caller opened and closes.
void write_map(Writer& w, const pelmo_core::store::Map& map);
// Whole objects.
void write_map_item(Writer& w, const pelmo_core::store::MapItem& item);
void write_link(Writer& w, const pelmo_core::store::Link& link);

// "counters": the fourteen engine counters, each read on its own.
void write_counters(Writer& w, const pelmo_core::engine::EngineCounters& counters);

// The two labels of the shared UI settings; the handlers fill both.
struct UiSettings {
  std::optional<std::string> regions_label;
  std::optional<std::string> sites_label;
};
void write_ui_settings_record(Writer& w, const UiSettings& settings);

// Answer building: a record written by `write(Writer&)` into a fresh buffer
// as the body of an "application/json" answer of `status`.
template <class F>
Response json_answer(std::uint16_t status, F&& write) {
  std::string body;
  body.reserve(128);
  Writer w(body);
  std::forward<F>(write)(w);
  return Response::json(status, std::move(body));
}

// A JSON array of `items` in their order, each written by `write(Writer&, item)`.
template <class Range, class F>
Response json_list_answer(const Range& items, F&& write) {
  return json_answer(200, [&](Writer& w) {
    w.begin_array();
    for (const auto& item : items) write(w, item);
    w.end_array();
  });
}

// The answer marked so that no cache keeps it: for answers that carry a secret.
Response no_store(Response response);

// An error result as its answer, else the answer itself.
Response answer(Checked<Response> result);

// GET and PUT /api/ui-settings: the record's answer, or the error's.
Response write_ui_settings(Checked<UiSettings> result);

}  // namespace pelmod::api
