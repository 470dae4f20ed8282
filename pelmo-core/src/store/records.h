#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "base/ip.h"

namespace pelmo_core::store {

// Devices, maps, map items, links and users have 32-bit ids; the other tables
// 64-bit ones. Times are Unix seconds.
using Id32 = std::uint32_t;
using Time = std::int64_t;

// A `devices` row; also what the engine is told to monitor.
struct Device {
  Id32 id = 0;
  std::string name;
  net::IpAddr address;
  settings::PingSettings ping;
  settings::SnmpSettings snmp;
  std::vector<std::string> tags;
  std::string notes;
  std::optional<Id32> parent_id;
  std::optional<double> map_x;
  std::optional<double> map_y;
  std::optional<std::string> source_id;
  bool paused = false;

  bool operator==(const Device&) const = default;
};

struct Map {
  Id32 id = 0;
  std::string name;
  std::int32_t sort_order = 0;
  std::optional<std::string> source_id;
  std::optional<Id32> start_item_id;
  bool locked = false;
  bool paused = false;

  bool operator==(const Map&) const = default;
};

enum class MapItemKind : std::uint8_t { Device, Submap, Label };

struct MapItem {
  Id32 id = 0;
  Id32 map_id = 0;
  MapItemKind kind = MapItemKind::Label;
  std::optional<Id32> device_id;
  std::optional<Id32> submap_id;
  std::string label;
  double x = 0;
  double y = 0;
  std::optional<std::string> source_id;
  std::uint8_t font_px = 0;  // 6..40 as read
  std::uint8_t lines = 0;    // 1..9 as read
  std::string color;

  bool operator==(const MapItem&) const = default;
};

struct Link {
  Id32 id = 0;
  Id32 map_id = 0;
  Id32 from_item_id = 0;
  Id32 to_item_id = 0;
  std::string kind;
  std::int64_t speed_bps = 0;
  std::optional<std::string> source_id;
  bool backup = false;

  bool operator==(const Link&) const = default;
};

// One outage of a device; ended_at is empty while it is open.
struct Event {
  std::int64_t id = 0;
  Id32 device_id = 0;
  Time started_at = 0;
  std::optional<Time> ended_at;
  bool acknowledged = false;
  std::optional<Time> acked_at;
  std::string ack_note;

  bool operator==(const Event&) const = default;
};

// A `users` row as read: the password hash never leaves the store.
struct User {
  Id32 id = 0;
  std::string username;
  std::string role;
  bool has_password = false;
  bool disabled = false;
  Time created_at = 0;
  std::optional<Time> last_login_at;

  bool operator==(const User&) const = default;
};

struct Session {
  std::int64_t id = 0;
  Id32 user_id = 0;
  Time created_at = 0;
  Time expires_at = 0;
  Time last_seen_at = 0;
  std::string client;

  bool operator==(const Session&) const = default;
};

struct ApiToken {
  std::int64_t id = 0;
  Id32 user_id = 0;
  std::string username;  // the owner's
  std::string name;
  std::string prefix;
  Time created_at = 0;
  std::string created_by;
  std::optional<Time> last_used_at;
  std::optional<Time> revoked_at;

  bool operator==(const ApiToken&) const = default;
};

struct DeviceCredential {
  std::int64_t id = 0;
  std::string scope_kind;
  Id32 scope_id = 0;
  std::string kind;
  std::string access;
  std::string username;
  std::vector<std::uint8_t> secret_enc;  // sealed by the vault
  Time created_at = 0;
  Time updated_at = 0;
  std::string updated_by;

  bool operator==(const DeviceCredential&) const = default;
};

struct AuditEntry {
  std::int64_t id = 0;
  Time at = 0;
  std::string actor;
  std::optional<Id32> actor_id;
  std::string action;
  std::string target;
  std::string detail;
  std::string ip;

  bool operator==(const AuditEntry&) const = default;
};

}  // namespace pelmo_core::store
