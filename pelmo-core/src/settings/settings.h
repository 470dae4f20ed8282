#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelmo_core::settings {

// A device's ping settings. Any value that fits a field is accepted here; the
// engine applies its own floors when it uses them.
struct PingSettings {
  bool enabled = false;
  std::uint32_t interval_ms = 0;  // time between echo requests
  std::uint32_t timeout_ms = 0;   // how long one request may stay unanswered
  std::uint8_t down_after = 0;    // consecutive failures that make the device down
  std::uint8_t up_after = 0;      // consecutive replies that bring a down device up

  // Reads the object or array form; errors carry the reader's exact text and position.
  static Result<PingSettings> from_json(std::string_view text);
  // Compact JSON, keys in field order.
  std::string to_json() const;

  bool operator==(const PingSettings&) const = default;
};

enum class SnmpVersion : std::uint8_t { V1 = 0, V2c = 1 };

// "v1" or "v2c".
std::string_view to_string(SnmpVersion version);

// A device's SNMP settings.
struct SnmpSettings {
  bool enabled = false;
  SnmpVersion version = SnmpVersion::V2c;
  std::string community = "public";
  std::uint16_t port = 161;
  std::uint32_t interval_s = 900;   // time between polls
  std::uint32_t timeout_ms = 2000;  // time to wait for one response
  std::uint8_t retries = 2;         // retransmissions before the poll fails

  // Disabled, v2c, the conventional read community, port 161, 900 s, 2000 ms, 2 retries.
  static SnmpSettings defaults() { return SnmpSettings{}; }
  static Result<SnmpSettings> from_json(std::string_view text);
  std::string to_json() const;

  bool operator==(const SnmpSettings&) const = default;
};

}  // namespace pelmo_core::settings
