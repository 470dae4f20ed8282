/*
 * Maps each record to its JSON keys through a compile-time table that pairs a key with a member
 * pointer, or with a function when the value written differs from the one held. The tables are
 * separate from the RowTable ones that read the same structs from SQL, so a new member has to be
 * added to both to travel from database to answer. Enum members go out as text through the
 * Variants table, which comes before the record that uses it.
 */
#pragma once

// The JSON forms of the stored rows, as the API answers with them: every field
// always written, in the order of its table, an absent value as null.

#include <cstdint>
#include <string_view>
#include <tuple>

#include "settings/settings_json.h"
#include "json/ip_json.h"
#include "json/bind.h"
#include "store/records.h"

namespace pelmo_core::json {

// The two arrays run in parallel, so position 1 ties "submap" to Submap. A new kind needs its name
// and its value at the same position in both.
template <>
struct Variants<store::MapItemKind> {
  static constexpr std::string_view names[] = {"device", "submap", "label"};
  static constexpr store::MapItemKind values[] = {store::MapItemKind::Device, store::MapItemKind::Submap,
                                                  store::MapItemKind::Label};
};

// The keys follow the members, not the columns: ping, snmp and tags are read from ping_json,
// snmp_json and tags_json, and are written from their decoded values rather than by passing the
// stored text through.
template <>
struct Record<store::Device> {
  using R = store::Device;
  static constexpr std::string_view name = "Device";
  static constexpr auto fields = std::tuple{
      required("id", &R::id),         required("name", &R::name),           required("address", &R::address),
      required("ping", &R::ping),     required("snmp", &R::snmp),           required("tags", &R::tags),
      required("notes", &R::notes),   required("parent_id", &R::parent_id), required("map_x", &R::map_x),
      required("map_y", &R::map_y),   required("source_id", &R::source_id), required("paused", &R::paused)};
};

// Only source_id and start_item_id are optional here, so the other five keys never hold null.
template <>
struct Record<store::Map> {
  using R = store::Map;
  static constexpr std::string_view name = "Map";
  static constexpr auto fields = std::tuple{
      required("id", &R::id),
      required("name", &R::name),
      required("sort_order", &R::sort_order),
      required("source_id", &R::source_id),
      required("start_item_id", &R::start_item_id),
      required("locked", &R::locked),
      required("paused", &R::paused)};
};

// source_id comes after lines here but before font_px in RowTable<MapItem>; this is harmless
// because both tables reach the struct by member, not by a shared position. An unknown stored kind
// has already been read as Label, so it goes out as "label", and font_px and lines carry the
// clamped values.
template <>
struct Record<store::MapItem> {
  using R = store::MapItem;
  static constexpr std::string_view name = "MapItem";
  static constexpr auto fields = std::tuple{
      required("id", &R::id),           required("map_id", &R::map_id),   required("kind", &R::kind),
      required("device_id", &R::device_id), required("submap_id", &R::submap_id), required("label", &R::label),
      required("x", &R::x),             required("y", &R::y),             required("font_px", &R::font_px),
      required("lines", &R::lines),     required("source_id", &R::source_id), required("color", &R::color)};
};

template <>
struct Record<store::Link> {
  using R = store::Link;
  static constexpr std::string_view name = "Link";
  // A stored speed of -1 goes out as 18446744073709551615, while values from 0 up are unchanged by
  // the cast.
  static constexpr auto fields = std::tuple{
      required("id", &R::id),
      required("map_id", &R::map_id),
      required("from_item_id", &R::from_item_id),
      required("to_item_id", &R::to_item_id),
      required("kind", &R::kind),
      // SQLite keeps the unsigned speed in a signed column; the bits are the value.
      computed("speed_bps", [](const R& link) { return static_cast<std::uint64_t>(link.speed_bps); }),
      required("source_id", &R::source_id),
      required("backup", &R::backup)};
};

// A null ended_at marks an outage that is still open, so clients must be ready for it. The times
// are Unix seconds.
template <>
struct Record<store::Event> {
  using R = store::Event;
  static constexpr std::string_view name = "Event";
  static constexpr auto fields = std::tuple{
      required("id", &R::id),
      required("device_id", &R::device_id),
      required("started_at", &R::started_at),
      required("ended_at", &R::ended_at),
      required("acknowledged", &R::acknowledged),
      required("acked_at", &R::acked_at),
      required("ack_note", &R::ack_note)};
};

// has_password comes from a NOT NULL test in the query; the record holds no hash that could be
// written here.
template <>
struct Record<store::User> {
  using R = store::User;
  static constexpr std::string_view name = "User";
  static constexpr auto fields = std::tuple{
      required("id", &R::id),
      required("username", &R::username),
      required("role", &R::role),
      required("has_password", &R::has_password),
      required("disabled", &R::disabled),
      required("created_at", &R::created_at),
      required("last_login_at", &R::last_login_at)};
};

// username is the owner's name, which the reader takes from the joined users table, not from the
// token's own row.
template <>
struct Record<store::ApiToken> {
  using R = store::ApiToken;
  static constexpr std::string_view name = "ApiToken";
  static constexpr auto fields = std::tuple{
      required("id", &R::id),
      required("user_id", &R::user_id),
      required("username", &R::username),
      required("name", &R::name),
      required("prefix", &R::prefix),
      required("created_at", &R::created_at),
      required("created_by", &R::created_by),
      required("last_used_at", &R::last_used_at),
      required("revoked_at", &R::revoked_at)};
};

// The sealed secret is never written.
template <>
struct Record<store::DeviceCredential> {
  using R = store::DeviceCredential;
  static constexpr std::string_view name = "DeviceCredential";
  // Fields are listed by hand, so a member added to the struct stays out of the JSON until it is
  // named here; secret_enc relies on that.
  static constexpr auto fields = std::tuple{
      required("id", &R::id),
      required("scope_kind", &R::scope_kind),
      required("scope_id", &R::scope_id),
      required("kind", &R::kind),
      required("access", &R::access),
      required("username", &R::username),
      required("created_at", &R::created_at),
      required("updated_at", &R::updated_at),
      required("updated_by", &R::updated_by)};
};

// actor is plain text beside an optional actor_id, so an entry with no user id still carries its
// actor text, with actor_id null.
template <>
struct Record<store::AuditEntry> {
  using R = store::AuditEntry;
  static constexpr std::string_view name = "AuditEntry";
  static constexpr auto fields = std::tuple{
      required("id", &R::id),         required("at", &R::at),         required("actor", &R::actor),
      required("actor_id", &R::actor_id), required("action", &R::action), required("target", &R::target),
      required("detail", &R::detail), required("ip", &R::ip)};
};

}  // namespace pelmo_core::json
