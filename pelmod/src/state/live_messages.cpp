#include "state/live_messages.h"

#include "json/writer.h"

namespace pelmod::server {

using pelmo_core::json::Writer;

// Every builder writes its keys in the byte-wise order of their names.

std::string probes_message(std::int64_t now_ms, const std::vector<ResultSample>& results,
                           const std::vector<SentSample>& sent) {
  std::string out;
  Writer w(out);
  w.begin_object().key("now").i64(now_ms).key("results").begin_array();
  for (const ResultSample& r : results) {
    w.begin_array().u64(r.device_id).boolean(r.ok).opt_f64(r.rtt_ms).i64(r.at_ms).end_array();
  }
  w.end_array().key("sent").begin_array();
  for (const SentSample& s : sent) w.begin_array().u64(s.device_id).i64(s.at_ms).end_array();
  w.end_array().key("type").string("probes").end_object();
  return out;
}

std::string status_changed_message(std::int64_t at, std::optional<std::int64_t> event_id, std::string_view from,
                                   Id32 device_id, std::string_view to) {
  std::string out;
  Writer(out)
      .begin_object()
      .key("at").i64(at)
      .key("event_id").opt_i64(event_id)
      .key("from").string(from)
      .key("id").u64(device_id)
      .key("to").string(to)
      .key("type").string("status_changed")
      .end_object();
  return out;
}

std::string snmp_polled_message(std::int64_t at, std::uint64_t duration_ms, const std::optional<std::string>& error,
                                Id32 device_id, std::size_t interfaces, const std::optional<std::string>& sys_name) {
  std::string out;
  Writer(out)
      .begin_object()
      .key("at").i64(at)
      .key("duration_ms").u64(duration_ms)
      .key("error").opt_string(error)
      .key("id").u64(device_id)
      .key("interfaces").u64(interfaces)
      .key("sys_name").opt_string(sys_name)
      .key("type").string("snmp_polled")
      .end_object();
  return out;
}

std::string changed_message(bool devices, bool maps) {
  std::string out;
  Writer(out)
      .begin_object()
      .key("devices").boolean(devices)
      .key("maps").boolean(maps)
      .key("type").string("changed")
      .end_object();
  return out;
}

std::string acks_message() { return R"({"type":"acks"})"; }

}  // namespace pelmod::server
