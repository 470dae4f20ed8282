/*
 * Describes the settings types to the json layer as compile-time tables: each record lists its
 * keys with the members they fill, and the version enum lists its texts with their values.
 */
#pragma once

// The JSON forms of the device settings records, for records that hold them.

#include <string_view>
#include <tuple>

#include "settings/settings.h"
#include "json/bind.h"

namespace pelmo_core::json {

template <>
struct Record<settings::PingSettings> {
  using S = settings::PingSettings;
  static constexpr std::string_view name = "PingSettings";
  // The tuple's order is the order in which the keys are written, so moving an entry changes the
  // output. Each key is marked required, so the member defaults do not stand in for an absent one.
  static constexpr auto fields = std::tuple{
      required("enabled", &S::enabled),       required("interval_ms", &S::interval_ms),
      required("timeout_ms", &S::timeout_ms), required("down_after", &S::down_after),
      required("up_after", &S::up_after)};
};

template <>
struct Variants<settings::SnmpVersion> {
  // Names and values pair up by index: "v1" goes with V1 and "v2c" with V2c. Change both arrays
  // together.
  static constexpr std::string_view names[] = {"v1", "v2c"};
  static constexpr settings::SnmpVersion values[] = {settings::SnmpVersion::V1,
                                                   settings::SnmpVersion::V2c};
};

template <>
struct Record<settings::SnmpSettings> {
  using S = settings::SnmpSettings;
  static constexpr std::string_view name = "SnmpSettings";
  static constexpr auto fields = std::tuple{
      required("enabled", &S::enabled),       required("version", &S::version),
      required("community", &S::community),   required("port", &S::port),
      required("interval_s", &S::interval_s), required("timeout_ms", &S::timeout_ms),
      required("retries", &S::retries)};
};

}  // namespace pelmo_core::json
