/*
 * Builds the status answer by hand: get_status takes its readings first, then puts them through
 * one JSON writer into a string that becomes the response body. The keys come out in the order of
 * the calls.
 */
#include "api/status.h"

#include <chrono>
#include <string>

#include "api/answers.h"
#include "api/process_usage.h"
#include "json/writer.h"
#include "version.h"

namespace pelmod::api {

Response get_status(const pelmo_core::engine::EngineHandle& engine) {
  auto now = std::chrono::steady_clock::now();
  // A start that is not yet past gives 0, since a negative difference cast to unsigned would
  // become huge; 59.9 s counts as 59.
  std::uint64_t uptime_s =
      now > engine.started
          ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - engine.started).count())
          : 0;
  std::uint64_t devices = engine.shared_status()->size();
  ProcessUsage usage = process_usage();

  std::string body;
  pelmo_core::json::Writer w(body);
  w.begin_object();
  w.key("version").string(kVersion);
  w.key("uptime_s").u64(uptime_s);
  w.key("devices").u64(devices);
  w.key("cpu_seconds").f64(usage.cpu_seconds);
  w.key("rss_bytes").u64(usage.rss_bytes);
  write_counters(w, *engine.counters);
  w.end_object();
  return Response::json(200, std::move(body));
}

}  // namespace pelmod::api
