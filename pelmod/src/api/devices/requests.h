#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>

#include "frame/extract.h"
#include "settings/settings_json.h"
#include "json/bind.h"
#include "store/inputs.h"

// The request bodies of the device routes and how they are read. Every request
// record of the API follows the binder's rules (json/bind.h): exact member
// names, unknown members skipped, a repeated member refused, the first absent
// required member refused in declaration order, null as absent only for
// optional members, and the array form of the members in declaration order.
namespace pelmod::api {

// Where a new device is put: its item at (x, y) on the map, linked from item
// `link_to` of that map when given.
struct Placement {
  std::uint32_t map_id = 0;
  double x = 0;
  double y = 0;
  std::optional<std::uint32_t> link_to;
};

// The body of POST /api/devices: a device's members at the top level and its
// optional placement. Object form only.
struct NewDevice {
  std::optional<Placement> place;
  pelmo_core::store::DeviceInput device;
};

// The body of the pause routes.
struct Paused {
  bool paused = false;
};

}  // namespace pelmod::api

namespace pelmo_core::json {

template <>
struct Record<store::DeviceInput> {
  using R = store::DeviceInput;
  static constexpr std::string_view name = "DeviceInput";
  static constexpr auto fields = std::tuple{
      required("name", &R::name),           required("address", &R::address),
      optional("ping", &R::ping),           optional("snmp", &R::snmp),
      optional("tags", &R::tags),           optional("notes", &R::notes),
      optional("parent_id", &R::parent_id), optional("map_x", &R::map_x),
      optional("map_y", &R::map_y),         optional("source_id", &R::source_id),
      optional("paused", &R::paused)};
};

template <>
struct Record<pelmod::api::Placement> {
  using R = pelmod::api::Placement;
  static constexpr std::string_view name = "Placement";
  static constexpr auto fields = std::tuple{required("map_id", &R::map_id), required("x", &R::x),
                                            required("y", &R::y), optional("link_to", &R::link_to)};
};

// `place` is read where it stands; every other member waits for the end of the
// object and is read as the device (which makes the record object-only).
template <>
struct Record<pelmod::api::NewDevice> {
  using R = pelmod::api::NewDevice;
  static constexpr std::string_view name = "NewDevice";
  static constexpr auto fields = std::tuple{optional("place", &R::place), flatten(&R::device)};
};

template <>
struct Record<pelmod::api::Paused> {
  using R = pelmod::api::Paused;
  static constexpr std::string_view name = "Paused";
  static constexpr auto fields = std::tuple{required("paused", &R::paused)};
};

}  // namespace pelmo_core::json

namespace pelmod::api {

// POST /api/devices's body; the refusal answer (415, 413, 400, 422) when it is
// not a NewDevice.
inline Checked<NewDevice> read_new_device(const Request& request) { return json_body<NewDevice>(request); }

}  // namespace pelmod::api
