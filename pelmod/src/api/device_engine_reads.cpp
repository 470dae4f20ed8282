/*
 * Answers the series and SNMP reads of one device, writing the JSON key by key. Each handler
 * checks the path, and for series the query, on the calling thread, then hands the engine read and
 * the reply to the blocking pool. The lambdas hold their own copy of the engine handle, so they do
 * not refer to `state` after the handler is made. Each path through a handler replies once, either
 * with an early error or from the pool.
 */
#include "api/device_engine_reads.h"

#include <algorithm>

#include <fmt/format.h>

#include "api/answers.h"
#include "api/blocking.h"
#include "api/extract.h"
#include "api/query.h"

namespace pelmod::api {
namespace {

using pelmo_core::series::SeriesRead;
using pelmo_core::snmp::SnmpReport;

// The order of the calls is the order of the keys. A point without measurements still gets its
// object, with `t` set and the absent values as null, so the points keep their places in time.
Response series_answer(const SeriesRead& read) {
  return json_answer(200, [&](Writer& w) {
    w.begin_object();
    w.key("device_id").u64(read.device_id);
    w.key("tier").u64(read.tier);
    w.key("step_s").u64(read.step_s);
    w.key("points").begin_array();
    for (const auto& point : read.points) {
      w.begin_object();
      w.key("t").u64(point.t);
      w.key("rtt_ms").opt_f32(point.rtt_ms);
      w.key("max_ms").opt_f32(point.max_ms);
      w.key("loss_pct").opt_f32(point.loss_pct);
      w.end_object();
    }
    w.end_array();
    w.end_object();
  });
}

// Counters and flags are plain values, while the system texts, the two rates and `error` are
// optional and keep their keys when absent.
Response snmp_answer(const SnmpReport& report) {
  return json_answer(200, [&](Writer& w) {
    w.begin_object();
    w.key("system").begin_object();
    w.key("sys_descr").opt_string(report.sys_descr);
    w.key("sys_object_id").opt_string(report.sys_object_id);
    w.key("sys_uptime_ticks").opt_u64(report.sys_uptime_ticks);
    w.key("sys_contact").opt_string(report.sys_contact);
    w.key("sys_name").opt_string(report.sys_name);
    w.key("sys_location").opt_string(report.sys_location);
    w.end_object();
    w.key("interfaces").begin_array();
    for (const auto& row : report.interfaces) {
      w.begin_object();
      w.key("index").u64(row.index);
      w.key("descr").string(row.descr);
      w.key("name").opt_string(row.name);
      w.key("alias").opt_string(row.alias);
      w.key("if_type").u64(row.if_type);
      w.key("speed_bps").u64(row.speed_bps);
      w.key("admin_up").boolean(row.admin_up);
      w.key("oper_up").boolean(row.oper_up);
      w.key("in_octets").u64(row.in_octets);
      w.key("out_octets").u64(row.out_octets);
      w.key("in_errors").u64(row.in_errors);
      w.key("out_errors").u64(row.out_errors);
      w.key("in_bps").opt_f64(row.in_bps);
      w.key("out_bps").opt_f64(row.out_bps);
      w.end_object();
    }
    w.end_array();
    w.key("requests").u64(report.requests);
    w.key("retries").u64(report.retries);
    w.key("duration_ms").u64(report.duration_ms);
    w.key("error").opt_string(report.error);
    w.end_object();
  });
}

}  // namespace

std::optional<SeriesRead> series_read_task(const pelmo_core::engine::EngineHandle& engine, std::uint32_t device_id,
                                           std::uint8_t tier, std::uint64_t limit) {
  // A limit of 0 becomes 1 and 50000 becomes 20000, so out-of-range limits are adjusted, not
  // refused. The explicit type is needed because the literal 1 is an int and would not match the
  // 64-bit arguments.
  return engine.read_series(device_id, tier, std::clamp<std::uint64_t>(limit, 1, kSeriesReadCap));
}

std::optional<SnmpReport> snmp_detail_task(const pelmo_core::engine::EngineHandle& engine, std::uint32_t device_id) {
  return engine.snmp_detail(device_id);
}

Handler device_series(const server::AppState& state) {
  return [engine = state.engine](Request request, Reply reply) {
    auto id = path_u32(request);
    if (!id) return reply(std::move(id.error()));
    // Left empty when the query does not give them; the defaults, tier 0 and limit 120, come in
    // where the task is made.
    std::optional<std::uint8_t> tier;
    std::optional<std::uint64_t> limit;
    if (auto query = read_query(request, {{"tier", &tier}, {"limit", &limit}}); !query) {
      return reply(std::move(query.error()));
    }
    // `reply` is moved into the task and must not be used here afterwards, so the early error
    // answers have to come before this. The id, tier and limit are copied because the request does
    // not outlive the handler's call.
    spawn_blocking([engine, id = *id, tier = tier.value_or(0), limit = limit.value_or(120),
                    reply = std::move(reply)]() mutable {
      auto read = series_read_task(engine, id, tier, limit);
      if (!read) return reply(ApiError(404, fmt::format("no series for device {} tier {}", id, tier)).into_response());
      reply(series_answer(*read));
    });
  };
}

Handler device_snmp(const server::AppState& state) {
  return [engine = state.engine](Request request, Reply reply) {
    auto id = path_u32(request);
    if (!id) return reply(std::move(id.error()));
    spawn_blocking([engine, id = *id, reply = std::move(reply)]() mutable {
      auto report = snmp_detail_task(engine, id);
      // A missing report is a 404, whereas a report that is present goes out as 200 with its own
      // `error` key.
      if (!report) return reply(ApiError(404, fmt::format("no SNMP result for device {} yet", id)).into_response());
      reply(snmp_answer(*report));
    });
  };
}

}  // namespace pelmod::api
