#pragma once

// The JSON form of a device's SNMP summary, shared by the device answers and
// the live status messages (which write it in key order).

#include <string_view>
#include <tuple>

#include "json/bind.h"
#include "snmp/results.h"

namespace pelmo_core::json {

template <>
struct Record<snmp::SnmpSummary> {
  using S = snmp::SnmpSummary;
  static constexpr std::string_view name = "SnmpSummary";
  static constexpr auto fields = std::tuple{
      required("sys_name", &S::sys_name),         required("sys_descr", &S::sys_descr),
      required("sys_uptime_s", &S::sys_uptime_s), required("interfaces", &S::interfaces),
      required("interfaces_up", &S::interfaces_up), required("last_poll_ms", &S::last_poll_ms),
      required("last_error", &S::last_error),     required("polled_at", &S::polled_at)};
};

}  // namespace pelmo_core::json
