#pragma once

// The JSON forms of the SNMP results: a poll's report, and a device's summary
// (shared by the device answers and the live status messages, which write it
// in key order).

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

// The counter widths are the poller's own and are not written.
template <>
struct Record<snmp::SnmpInterface> {
  using S = snmp::SnmpInterface;
  static constexpr std::string_view name = "SnmpInterface";
  static constexpr auto fields = std::tuple{
      required("index", &S::index),         required("descr", &S::descr),           required("name", &S::name),
      required("alias", &S::alias),         required("if_type", &S::if_type),       required("speed_bps", &S::speed_bps),
      required("admin_up", &S::admin_up),   required("oper_up", &S::oper_up),       required("in_octets", &S::in_octets),
      required("out_octets", &S::out_octets), required("in_errors", &S::in_errors), required("out_errors", &S::out_errors),
      required("in_bps", &S::in_bps),       required("out_bps", &S::out_bps)};
};

// The system group of a report, written as an object of its own.
struct SnmpSystemOf {
  const snmp::SnmpReport* report = nullptr;
};

template <>
struct Record<SnmpSystemOf> {
  using S = SnmpSystemOf;
  static constexpr std::string_view name = "SnmpSystem";
  static constexpr auto fields = std::tuple{
      computed("sys_descr", [](const S& s) { return &s.report->sys_descr; }),
      computed("sys_object_id", [](const S& s) { return &s.report->sys_object_id; }),
      computed("sys_uptime_ticks", [](const S& s) { return s.report->sys_uptime_ticks; }),
      computed("sys_contact", [](const S& s) { return &s.report->sys_contact; }),
      computed("sys_name", [](const S& s) { return &s.report->sys_name; }),
      computed("sys_location", [](const S& s) { return &s.report->sys_location; })};
};

template <>
struct Record<snmp::SnmpReport> {
  using S = snmp::SnmpReport;
  static constexpr std::string_view name = "SnmpReport";
  static constexpr auto fields = std::tuple{
      computed("system", [](const S& report) { return SnmpSystemOf{&report}; }),
      required("interfaces", &S::interfaces),
      required("requests", &S::requests),
      required("retries", &S::retries),
      required("duration_ms", &S::duration_ms),
      required("error", &S::error)};
};

}  // namespace pelmo_core::json
