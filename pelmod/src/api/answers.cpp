#include "api/answers.h"

#include "json/bind.h"
#include "settings/settings_json.h"
#include "store/map_item_kind.h"

namespace pelmod::api {

using pelmo_core::engine::DeviceStatus;
using pelmo_core::engine::PingState;
using pelmo_core::store::Device;

void put_tags(Writer& w, std::string_view key, const std::vector<std::string>& tags) {
  w.key(key).begin_array();
  for (const std::string& tag : tags) w.string(tag);
  w.end_array();
}

void put_address(Writer& w, std::string_view key, const pelmo_core::net::IpAddr& address) {
  w.key(key).string(pelmo_core::net::to_string(address));
}

void put_ping(Writer& w, const pelmo_core::settings::PingSettings& ping) {
  w.key("ping");
  pelmo_core::json::write(w, ping);
}

void put_snmp_settings(Writer& w, const pelmo_core::settings::SnmpSettings& snmp) {
  w.key("snmp");
  pelmo_core::json::write(w, snmp);
}

void write_device(Writer& w, const Device& device) {
  w.key("id").u64(device.id);
  w.key("name").string(device.name);
  put_address(w, "address", device.address);
  put_ping(w, device.ping);
  put_snmp_settings(w, device.snmp);
  put_tags(w, "tags", device.tags);
  w.key("notes").string(device.notes);
  w.key("parent_id").opt_u64(device.parent_id);
  w.key("map_x").opt_f64(device.map_x);
  w.key("map_y").opt_f64(device.map_y);
  w.key("source_id").opt_string(device.source_id);
  w.key("paused").boolean(device.paused);
}

void write_snmp_summary(Writer& w, const pelmo_core::snmp::SnmpSummary* summary) {
  w.key("snmp");
  if (summary == nullptr) {
    w.null();
    return;
  }
  w.begin_object();
  w.key("sys_name").opt_string(summary->sys_name);
  w.key("sys_descr").opt_string(summary->sys_descr);
  w.key("sys_uptime_s").opt_u64(summary->sys_uptime_s);
  w.key("interfaces").u64(summary->interfaces);
  w.key("interfaces_up").u64(summary->interfaces_up);
  w.key("last_poll_ms").opt_u64(summary->last_poll_ms);
  w.key("last_error").opt_string(summary->last_error);
  w.key("polled_at").opt_u64(summary->polled_at);
  w.end_object();
}

void write_device_view(Writer& w, const Device& device, const DeviceStatus* status) {
  w.begin_object();
  write_device(w, device);
  w.key("status");
  if (status == nullptr) {
    w.null();
  } else {
    w.begin_object();
    w.key("id").u64(status->id);
    w.key("state").string(api::state_name(status->state));
    w.key("state_age_s").u64(status->state_age_s);
    w.key("since").u64(status->since);
    w.key("last_rtt_ms").opt_f64(status->last_rtt_ms);
    w.key("loss_pct").f32(status->loss_pct);
    w.key("sent").u64(status->sent);
    w.key("received").u64(status->received);
    w.key("consecutive_misses").u64(status->consecutive_misses);
    write_snmp_summary(w, status->snmp.get());
    w.key("paused").boolean(status->paused);
    w.end_object();
  }
  w.end_object();
}

std::string_view state_name(PingState state) { return pelmo_core::engine::state_name(state); }

pelmo_core::json::Value state_value(PingState state) { return pelmo_core::json::Value(api::state_name(state)); }

void write_map(Writer& w, const pelmo_core::store::Map& map) {
  w.key("id").u64(map.id);
  w.key("name").string(map.name);
  w.key("sort_order").i64(map.sort_order);
  w.key("source_id").opt_string(map.source_id);
  w.key("start_item_id").opt_u64(map.start_item_id);
  w.key("locked").boolean(map.locked);
  w.key("paused").boolean(map.paused);
}

void write_map_item(Writer& w, const pelmo_core::store::MapItem& item) {
  w.begin_object();
  w.key("id").u64(item.id);
  w.key("map_id").u64(item.map_id);
  w.key("kind").string(pelmo_core::store::to_string(item.kind));
  w.key("device_id").opt_u64(item.device_id);
  w.key("submap_id").opt_u64(item.submap_id);
  w.key("label").string(item.label);
  w.key("x").f64(item.x);
  w.key("y").f64(item.y);
  w.key("font_px").u64(item.font_px);
  w.key("lines").u64(item.lines);
  w.key("source_id").opt_string(item.source_id);
  w.key("color").string(item.color);
  w.end_object();
}

void write_link(Writer& w, const pelmo_core::store::Link& link) {
  w.begin_object();
  w.key("id").u64(link.id);
  w.key("map_id").u64(link.map_id);
  w.key("from_item_id").u64(link.from_item_id);
  w.key("to_item_id").u64(link.to_item_id);
  w.key("kind").string(link.kind);
  // SQLite keeps the unsigned speed in a signed column; the bits are the value.
  w.key("speed_bps").u64(static_cast<std::uint64_t>(link.speed_bps));
  w.key("source_id").opt_string(link.source_id);
  w.key("backup").boolean(link.backup);
  w.end_object();
}

void write_counters(Writer& w, const pelmo_core::engine::EngineCounters& counters) {
  w.key("counters").begin_object();
  for (const auto& [name, value] : counters.read()) w.key(name).u64(value);
  w.end_object();
}

void write_ui_settings_record(Writer& w, const UiSettings& settings) {
  w.begin_object();
  w.key("regions_label").opt_string(settings.regions_label);
  w.key("sites_label").opt_string(settings.sites_label);
  w.end_object();
}

Response no_store(Response response) { return std::move(response.with_header("cache-control", "no-store")); }

Response answer(Checked<Response> result) {
  if (!result) return result.error().into_response();
  return std::move(*result);
}

Response write_ui_settings(Checked<UiSettings> result) {
  if (!result) return result.error().into_response();
  return json_answer(200, [&](Writer& w) { write_ui_settings_record(w, *result); });
}

}  // namespace pelmod::api
