#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "api/answers.h"
#include "api/devices/requests.h"
#include "json/bind.h"
#include "store/inputs.h"
#include "store/records_json.h"

// The request bodies of the map, item, link and UI-settings routes, read by the
// same binder rules as the device bodies (device_requests.h). `Paused` is the
// devices' record.
namespace pelmod::api {

// The body of the item move route.
struct Position {
  double x = 0;
  double y = 0;
};

// The body of the link role route: a backup link or a primary one.
struct LinkRole {
  bool backup = false;
};

// The body of POST /api/maps/{id}/links. The speed is read as the unsigned
// number clients send; the store keeps it as a signed 64-bit integer.
struct LinkBody {
  std::uint32_t from_item_id = 0;
  std::uint32_t to_item_id = 0;
  std::string kind;
  std::uint64_t speed_bps = 0;
  std::optional<std::string> source_id;
  bool backup = false;
};

}  // namespace pelmod::api

namespace pelmo_core::json {

template <>
struct Record<pelmod::api::Position> {
  using R = pelmod::api::Position;
  static constexpr std::string_view name = "Position";
  static constexpr auto fields = std::tuple{required("x", &R::x), required("y", &R::y)};
};

template <>
struct Record<pelmod::api::LinkRole> {
  using R = pelmod::api::LinkRole;
  static constexpr std::string_view name = "LinkRole";
  static constexpr auto fields = std::tuple{required("backup", &R::backup)};
};

template <>
struct Record<store::MapInput> {
  using R = store::MapInput;
  static constexpr std::string_view name = "MapInput";
  static constexpr auto fields = std::tuple{
      required("name", &R::name),         optional("sort_order", &R::sort_order),
      optional("source_id", &R::source_id), optional("start_item_id", &R::start_item_id),
      optional("locked", &R::locked),     optional("paused", &R::paused)};
};

template <>
struct Record<store::MapItemInput> {
  using R = store::MapItemInput;
  static constexpr std::string_view name = "MapItemInput";
  static constexpr auto fields = std::tuple{
      required("kind", &R::kind),       optional("device_id", &R::device_id), optional("submap_id", &R::submap_id),
      optional("label", &R::label),     required("x", &R::x),                 required("y", &R::y),
      optional("font_px", &R::font_px), optional("lines", &R::lines),         optional("color", &R::color),
      optional("source_id", &R::source_id)};
};

template <>
struct Record<store::MapItemStyle> {
  using R = store::MapItemStyle;
  static constexpr std::string_view name = "MapItemStyle";
  static constexpr auto fields =
      std::tuple{optional("label", &R::label), optional("font_px", &R::font_px), optional("color", &R::color)};
};

template <>
struct Record<pelmod::api::LinkBody> {
  using R = pelmod::api::LinkBody;
  static constexpr std::string_view name = "LinkInput";
  static constexpr auto fields = std::tuple{
      required("from_item_id", &R::from_item_id), required("to_item_id", &R::to_item_id),
      optional("kind", &R::kind),                 optional("speed_bps", &R::speed_bps),
      optional("source_id", &R::source_id),       optional("backup", &R::backup)};
};

template <>
struct Record<pelmod::api::UiSettings> {
  using R = pelmod::api::UiSettings;
  static constexpr std::string_view name = "UiSettings";
  static constexpr auto fields =
      std::tuple{optional("regions_label", &R::regions_label), optional("sites_label", &R::sites_label)};
};

}  // namespace pelmo_core::json
