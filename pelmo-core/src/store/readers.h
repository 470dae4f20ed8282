#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

#include "store/records.h"
#include "store/sqlite.h"

namespace pelmo_core::store {

// The columns each record's SELECT statements name, in the order its reader
// takes them by position.
inline constexpr std::string_view kDeviceColumns =
    "id, name, address, ping_json, snmp_json, tags_json, notes, parent_id, map_x, map_y, source_id, paused";
inline constexpr std::string_view kMapColumns = "id, name, sort_order, source_id, start_item_id, locked, paused";
inline constexpr std::string_view kMapItemColumns =
    "id, map_id, kind, device_id, submap_id, label, x, y, source_id, font_px, lines, color";
inline constexpr std::string_view kLinkColumns = "id, map_id, from_item_id, to_item_id, kind, speed_bps, source_id, backup";

// How many columns a column list names.
constexpr int column_count(std::string_view list) { return 1 + static_cast<int>(std::ranges::count(list, ',')); }

// Readers: each turns the current row of a query into its record, or fails
// with the first column that does not convert.

// Fails with the Address variant for a stored address that does not parse and
// with the Json variant for settings or tags that do not read.
StoreResult<Device> read_device(const Row& row);
StoreResult<Map> read_map(const Row& row);
// The kind is read leniently (an unknown kind is a label); font_px reads
// clamped to 6..40 and lines to 1..9.
StoreResult<MapItem> read_map_item(const Row& row);
StoreResult<Link> read_link(const Row& row);
// Columns "id, device_id, started_at, ended_at, acknowledged, acked_at, ack_note".
StoreResult<Event> read_event(const Row& row);

// The font size a map item is drawn with: 6..40.
std::uint8_t clamp_font_px(std::int64_t value);
// The number of text lines a map item shows: 1..9.
std::uint8_t clamp_lines(std::int64_t value);

namespace auth {

inline constexpr std::string_view kUserColumns =
    "id, username, role, password_hash IS NOT NULL, disabled, created_at, last_login_at";
inline constexpr std::string_view kApiTokenColumns =
    "t.id, t.user_id, u.username, t.name, t.prefix, t.created_at, t.created_by, t.last_used_at, t.revoked_at";
inline constexpr std::string_view kDeviceCredentialColumns =
    "id, scope_kind, scope_id, kind, access, username, secret_enc, created_at, updated_at, updated_by";

StoreResult<User> read_user(const Row& row);
// Columns "id, user_id, created_at, expires_at, last_seen_at, client".
StoreResult<Session> read_session(const Row& row);
StoreResult<ApiToken> read_api_token(const Row& row);
StoreResult<DeviceCredential> read_device_credential(const Row& row);
// Columns "id, at, actor, actor_id, action, target, detail, ip".
StoreResult<AuditEntry> read_audit_entry(const Row& row);

// A row holding a record (read with `read`) and, from column `user_at` on, its
// owner's columns in the User column list.
template <class Read>
auto read_with_user(const Row& row, Read read, int user_at)
    -> StoreResult<std::pair<typename std::invoke_result_t<Read, const Row&>::value_type, User>> {
  auto record = read(row);
  if (!record) return std::unexpected(record.error());
  auto user = read_user(row.from(user_at));
  if (!user) return std::unexpected(user.error());
  return std::pair(std::move(*record), std::move(*user));
}

}  // namespace auth

}  // namespace pelmo_core::store
