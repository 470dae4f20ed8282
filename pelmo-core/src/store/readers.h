#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "store/map_item_kind.h"
#include "store/records.h"
#include "store/row_table.h"
#include "store/sqlite.h"
#include "store/store_error.h"
#include "store/tags.h"

namespace pelmo_core::store {

// A stored address, or the Address variant with the stored text when it does not parse.
StoreResult<net::IpAddr> stored_address(const std::string& text);

// A JSON column read by `from_json`, or the Json variant with its failure.
template <auto from_json>
auto stored_json(const std::string& text) -> StoreResult<typename decltype(from_json(text))::value_type> {
  auto value = from_json(text);
  if (!value) return std::unexpected(StoreError::json(std::move(value.error())));
  return std::move(*value);
}

// The address and the settings and tags texts are decoded: their text is
// checked before any other column, their decoding after the id and the name.
template <>
struct RowTable<Device> {
  static constexpr auto columns = std::tuple{
      column("id", &Device::id),
      column("name", &Device::name),
      decoded("address", &Device::address, &stored_address),
      decoded("ping_json", &Device::ping, &stored_json<&settings::PingSettings::from_json>),
      decoded("snmp_json", &Device::snmp, &stored_json<&settings::SnmpSettings::from_json>),
      decoded("tags_json", &Device::tags, &stored_json<&tags_from_json>),
      column("notes", &Device::notes),
      column("parent_id", &Device::parent_id),
      column("map_x", &Device::map_x),
      column("map_y", &Device::map_y),
      column("source_id", &Device::source_id),
      column("paused", &Device::paused)};
};

// The font size a map item is drawn with: 6..40.
std::uint8_t clamp_font_px(std::int64_t value);
// The number of text lines a map item shows: 1..9.
std::uint8_t clamp_lines(std::int64_t value);

template <>
struct RowTable<Map> {
  static constexpr auto columns = std::tuple{
      column("id", &Map::id),
      column("name", &Map::name),
      column("sort_order", &Map::sort_order),
      column("source_id", &Map::source_id),
      column("start_item_id", &Map::start_item_id),
      column("locked", &Map::locked),
      column("paused", &Map::paused)};
};

// The kind is read leniently (an unknown kind is a label); font_px reads
// clamped to 6..40 and lines to 1..9.
template <>
struct RowTable<MapItem> {
  static constexpr auto columns = std::tuple{
      column("id", &MapItem::id),
      column("map_id", &MapItem::map_id),
      column("kind", &MapItem::kind, [](Columns& c, int i) { return map_item_kind_from(c.text(i)); }),
      column("device_id", &MapItem::device_id),
      column("submap_id", &MapItem::submap_id),
      column("label", &MapItem::label),
      column("x", &MapItem::x),
      column("y", &MapItem::y),
      column("source_id", &MapItem::source_id),
      column("font_px", &MapItem::font_px, [](Columns& c, int i) { return clamp_font_px(c.int64(i)); }),
      column("lines", &MapItem::lines, [](Columns& c, int i) { return clamp_lines(c.int64(i)); }),
      column("color", &MapItem::color)};
};

template <>
struct RowTable<Link> {
  static constexpr auto columns = std::tuple{
      column("id", &Link::id),
      column("map_id", &Link::map_id),
      column("from_item_id", &Link::from_item_id),
      column("to_item_id", &Link::to_item_id),
      column("kind", &Link::kind),
      column("speed_bps", &Link::speed_bps),
      column("source_id", &Link::source_id),
      column("backup", &Link::backup)};
};

template <>
struct RowTable<Event> {
  static constexpr auto columns = std::tuple{
      column("id", &Event::id),
      column("device_id", &Event::device_id),
      column("started_at", &Event::started_at),
      column("ended_at", &Event::ended_at),
      column("acknowledged", &Event::acknowledged),
      column("acked_at", &Event::acked_at),
      column("ack_note", &Event::ack_note)};
};

// The columns each record's SELECT statements name, in the order its reader
// takes them by position.
inline constexpr std::string_view kDeviceColumns = column_list<Device>;
inline constexpr std::string_view kMapColumns = column_list<Map>;
inline constexpr std::string_view kMapItemColumns = column_list<MapItem>;
inline constexpr std::string_view kLinkColumns = column_list<Link>;
inline constexpr std::string_view kEventColumns = column_list<Event>;

// Readers: each turns the current row of a query into its record, or fails
// with the first column that does not convert.

// Fails with the Address variant for a stored address that does not parse and
// with the Json variant for settings or tags that do not read.
inline StoreResult<Device> read_device(const Row& row) { return read_row<Device>(row); }
inline StoreResult<Map> read_map(const Row& row) { return read_row<Map>(row); }
inline StoreResult<MapItem> read_map_item(const Row& row) { return read_row<MapItem>(row); }
inline StoreResult<Link> read_link(const Row& row) { return read_row<Link>(row); }
inline StoreResult<Event> read_event(const Row& row) { return read_row<Event>(row); }

}  // namespace pelmo_core::store

// The account rows, outside the auth namespace so that RowTable's
// specialisations sit in the namespace of the template.
namespace pelmo_core::store {

template <>
struct RowTable<User> {
  static constexpr auto columns = std::tuple{
      column("id", &User::id),
      column("username", &User::username),
      column("role", &User::role),
      column("password_hash IS NOT NULL", &User::has_password),
      column("disabled", &User::disabled),
      column("created_at", &User::created_at),
      column("last_login_at", &User::last_login_at)};
};

template <>
struct RowTable<Session> {
  static constexpr auto columns = std::tuple{
      column("id", &Session::id),
      column("user_id", &Session::user_id),
      column("created_at", &Session::created_at),
      column("expires_at", &Session::expires_at),
      column("last_seen_at", &Session::last_seen_at),
      column("client", &Session::client)};
};

// Read with the owner's name, from the users table joined as `u`.
template <>
struct RowTable<ApiToken> {
  static constexpr auto columns = std::tuple{
      column("t.id", &ApiToken::id),
      column("t.user_id", &ApiToken::user_id),
      column("u.username", &ApiToken::username),
      column("t.name", &ApiToken::name),
      column("t.prefix", &ApiToken::prefix),
      column("t.created_at", &ApiToken::created_at),
      column("t.created_by", &ApiToken::created_by),
      column("t.last_used_at", &ApiToken::last_used_at),
      column("t.revoked_at", &ApiToken::revoked_at)};
};

template <>
struct RowTable<DeviceCredential> {
  static constexpr auto columns = std::tuple{
      column("id", &DeviceCredential::id),
      column("scope_kind", &DeviceCredential::scope_kind),
      column("scope_id", &DeviceCredential::scope_id),
      column("kind", &DeviceCredential::kind),
      column("access", &DeviceCredential::access),
      column("username", &DeviceCredential::username),
      column("secret_enc", &DeviceCredential::secret_enc),
      column("created_at", &DeviceCredential::created_at),
      column("updated_at", &DeviceCredential::updated_at),
      column("updated_by", &DeviceCredential::updated_by)};
};

template <>
struct RowTable<AuditEntry> {
  static constexpr auto columns = std::tuple{
      column("id", &AuditEntry::id),
      column("at", &AuditEntry::at),
      column("actor", &AuditEntry::actor),
      column("actor_id", &AuditEntry::actor_id),
      column("action", &AuditEntry::action),
      column("target", &AuditEntry::target),
      column("detail", &AuditEntry::detail),
      column("ip", &AuditEntry::ip)};
};

namespace auth {

inline constexpr std::string_view kUserColumns = column_list<User>;
inline constexpr std::string_view kSessionColumns = column_list<Session>;
inline constexpr std::string_view kApiTokenColumns = column_list<ApiToken>;
inline constexpr std::string_view kDeviceCredentialColumns = column_list<DeviceCredential>;
inline constexpr std::string_view kAuditColumns = column_list<AuditEntry>;

inline StoreResult<User> read_user(const Row& row) { return read_row<User>(row); }
inline StoreResult<Session> read_session(const Row& row) { return read_row<Session>(row); }
inline StoreResult<ApiToken> read_api_token(const Row& row) { return read_row<ApiToken>(row); }
inline StoreResult<DeviceCredential> read_device_credential(const Row& row) { return read_row<DeviceCredential>(row); }
inline StoreResult<AuditEntry> read_audit_entry(const Row& row) { return read_row<AuditEntry>(row); }

// A row holding a record (read with `read`) and, from column `user_at` on, its
// owner's columns as qualified_column_list<User> names them.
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
