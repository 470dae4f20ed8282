/*
 * Gathers the daemon's figures into one record and has the JSON binding turn it into a 200 answer.
 * get_status fills a StatusAnswer, the Record specialisation maps its members to keys, and the
 * counters have an Encoder of their own. Both specialisations stand ahead of get_status because
 * they must be declared before the first use that would instantiate them.
 */
#include "api/status/status.h"

#include <chrono>
#include <string>

#include "api/answers.h"
#include "api/status/process_usage.h"
#include "engine/counters.h"
#include "json/bind.h"
#include "version.h"

namespace pelmod::api {
namespace {

struct StatusAnswer {
  std::uint64_t uptime_s = 0;
  std::uint64_t devices = 0;
  ProcessUsage usage;
  // Not owned: it points at the engine's counters, so a StatusAnswer must not outlive them.
  const pelmo_core::engine::EngineCounters* counters = nullptr;
};

}  // namespace
}  // namespace pelmod::api

namespace pelmo_core::json {

// Each engine counter under its own name, read one at a time.
template <>
struct Encoder<engine::EngineCounters> {
  static void write(Writer& w, const engine::EngineCounters& counters) {
    w.begin_object();
    for (const auto& [name, value] : counters.read()) w.key(name).u64(value);
    w.end_object();
  }
};

template <>
struct Record<pelmod::api::StatusAnswer> {
  using R = pelmod::api::StatusAnswer;
  static constexpr std::string_view name = "Status";
  // The computed entries lift the two members of usage to the top level, beside the others.
  static constexpr auto fields = std::tuple{
      constant("version", pelmod::kVersion),
      required("uptime_s", &R::uptime_s),
      required("devices", &R::devices),
      computed("cpu_seconds", [](const R& r) { return r.usage.cpu_seconds; }),
      computed("rss_bytes", [](const R& r) { return r.usage.rss_bytes; }),
      required("counters", &R::counters)};
};

}  // namespace pelmo_core::json

namespace pelmod::api {

Response get_status(const pelmo_core::engine::EngineHandle& engine) {
  auto now = std::chrono::steady_clock::now();
  std::uint64_t uptime_s =
      now > engine.started
          ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - engine.started).count())
          : 0;
  std::uint64_t devices = engine.shared_status()->size();
  ProcessUsage usage = process_usage();

  // Filled by position: uptime_s and devices have the same type, so swapping them would still
  // compile.
  return record_answer(200, StatusAnswer{uptime_s, devices, usage, engine.counters.get()});
}

}  // namespace pelmod::api
