/*
 * Answers the series and SNMP reads of one device from record tables instead of hand-written JSON.
 * A handler refuses a bad path or query at once and otherwise passes the engine read to the
 * blocking pool, which sends the answer. Errors and records both go through `reply` as a `Checked`
 * response, so a refusal is given as an unexpected value.
 */
#include "api/devices/engine_reads.h"

#include <algorithm>

#include <fmt/format.h>

#include "api/answers.h"
#include "frame/blocking.h"
#include "frame/extract.h"
#include "frame/query.h"
#include "snmp/results_json.h"

namespace pelmo_core::json {

// The tables must be declared before the code below that first uses them, since a specialization
// may not follow a use that would instantiate it. The order of the entries is the order of the
// keys in the answer.
template <>
struct Record<series::SeriesPoint> {
  using R = series::SeriesPoint;
  static constexpr std::string_view name = "SeriesPoint";
  static constexpr auto fields = std::tuple{required("t", &R::t), required("rtt_ms", &R::rtt_ms),
                                            required("max_ms", &R::max_ms), required("loss_pct", &R::loss_pct)};
};

template <>
struct Record<series::SeriesRead> {
  using R = series::SeriesRead;
  static constexpr std::string_view name = "SeriesRead";
  static constexpr auto fields = std::tuple{required("device_id", &R::device_id), required("tier", &R::tier),
                                            required("step_s", &R::step_s), required("points", &R::points)};
};

}  // namespace pelmo_core::json

namespace pelmod::api {

using pelmo_core::series::SeriesRead;
using pelmo_core::snmp::SnmpReport;

std::optional<SeriesRead> series_read_task(const pelmo_core::engine::EngineHandle& engine, std::uint32_t device_id,
                                           std::uint8_t tier, std::uint64_t limit) {
  // Keeps the limit within 1 to 20000: 0 reads one slot, 120 stays as it is and 30000 reads 20000.
  return engine.read_series(device_id, tier, std::clamp<std::uint64_t>(limit, 1, kSeriesReadCap));
}

std::optional<SnmpReport> snmp_detail_task(const pelmo_core::engine::EngineHandle& engine, std::uint32_t device_id) {
  return engine.snmp_detail(device_id);
}

Handler device_series(const server::AppState& state) {
  return [engine = state.engine](Request request, Reply reply) {
    auto id = path_u32(request);
    if (!id) return reply(std::unexpected(id.error()));
    std::optional<std::uint8_t> tier;
    std::optional<std::uint64_t> limit;
    if (auto query = read_query(request, {{"tier", &tier}, {"limit", &limit}}); !query) {
      return reply(std::unexpected(query.error()));
    }
    // The task owns all it needs, as the handler returns before it runs. After the move `reply`
    // belongs to the task, which has to answer on both of its paths.
    spawn_blocking([engine, id = *id, tier = tier.value_or(0), limit = limit.value_or(120),
                    reply = std::move(reply)]() mutable {
      auto read = series_read_task(engine, id, tier, limit);
      if (!read) return reply(std::unexpected(ApiError(404, fmt::format("no series for device {} tier {}", id, tier))));
      reply(record_answer(200, *read));
    });
  };
}

Handler device_snmp(const server::AppState& state) {
  return [engine = state.engine](Request request, Reply reply) {
    auto id = path_u32(request);
    if (!id) return reply(std::unexpected(id.error()));
    spawn_blocking([engine, id = *id, reply = std::move(reply)]() mutable {
      auto report = snmp_detail_task(engine, id);
      // An empty result is the only case refused here; a report that is present is sent whole.
      if (!report) return reply(std::unexpected(ApiError(404, fmt::format("no SNMP result for device {} yet", id))));
      reply(record_answer(200, *report));
    });
  };
}

}  // namespace pelmod::api
