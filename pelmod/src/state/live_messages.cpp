/*
 * Turns live updates into JSON texts for the broadcast channel. Each builder at the end fills a
 * small record that borrows its arguments, and one shared template writes that record through the
 * field table the JSON binder looks up for its type. The tables sit between the template and the
 * builders, because a specialization must be declared before the first call that instantiates it.
 * No state is kept between calls.
 */
#include "state/live_messages.h"

#include <tuple>

#include "json/bind.h"

namespace pelmod::server {
namespace {

// The messages' records, written in key order.

struct Probes {
  // Milliseconds, like the samples' own times; the other messages carry their `at` in seconds.
  std::int64_t now = 0;
  // Borrowed from the caller, so a full window of samples is not copied; the pointers need to last
  // only until the text is written.
  const std::vector<ResultSample>* results = nullptr;
  const std::vector<SentSample>* sent = nullptr;
};

struct StatusChanged {
  std::int64_t at = 0;
  // Empty when the change opened or ended no outage row, or when the store could not be used.
  std::optional<std::int64_t> event_id;
  std::string_view from;
  Id32 id = 0;
  std::string_view to;
};

struct SnmpPolled {
  std::int64_t at = 0;
  std::uint64_t duration_ms = 0;
  // Points at the caller's optional, so there are two levels: the pointer is always set by the
  // builder, while the optional may be empty.
  const std::optional<std::string>* error = nullptr;
  Id32 id = 0;
  std::uint64_t interfaces = 0;
  const std::optional<std::string>* sys_name = nullptr;
};

struct Changed {
  bool devices = false;
  bool maps = false;
};

struct Acks {};

template <class M>
std::string message(const M& record) {
  std::string out;
  pelmo_core::json::Writer w(out);
  pelmo_core::json::write<pelmo_core::json::Order::Sorted>(w, record);
  return out;
}

}  // namespace
}  // namespace pelmod::server

namespace pelmo_core::json {

template <>
struct Record<pelmod::server::SentSample> {
  using R = pelmod::server::SentSample;
  static constexpr std::string_view name = "SentSample";
  // Written as an array, so a reader knows each value by its place: reordering this tuple changes
  // the format.
  static constexpr Shape shape = Shape::Array;
  static constexpr auto fields = std::tuple{required("device_id", &R::device_id), required("at_ms", &R::at_ms)};
};

template <>
struct Record<pelmod::server::ResultSample> {
  using R = pelmod::server::ResultSample;
  static constexpr std::string_view name = "ResultSample";
  static constexpr Shape shape = Shape::Array;
  static constexpr auto fields = std::tuple{required("device_id", &R::device_id), required("ok", &R::ok),
                                            required("rtt_ms", &R::rtt_ms), required("at_ms", &R::at_ms)};
};

template <>
struct Record<pelmod::server::Probes> {
  using R = pelmod::server::Probes;
  static constexpr std::string_view name = "Probes";
  static constexpr auto fields = std::tuple{required("now", &R::now), required("results", &R::results),
                                            required("sent", &R::sent), constant("type", "probes")};
};

template <>
struct Record<pelmod::server::StatusChanged> {
  using R = pelmod::server::StatusChanged;
  static constexpr std::string_view name = "StatusChanged";
  // Keys stand in alphabetical order with the constant among them: "to" comes before "type"
  // because o sorts before y. A new field belongs at its sorted place.
  static constexpr auto fields = std::tuple{
      required("at", &R::at), required("event_id", &R::event_id), required("from", &R::from),
      required("id", &R::id), required("to", &R::to),             constant("type", "status_changed")};
};

template <>
struct Record<pelmod::server::SnmpPolled> {
  using R = pelmod::server::SnmpPolled;
  static constexpr std::string_view name = "SnmpPolled";
  static constexpr auto fields = std::tuple{
      required("at", &R::at),
      required("duration_ms", &R::duration_ms),
      required("error", &R::error),
      required("id", &R::id),
      required("interfaces", &R::interfaces),
      required("sys_name", &R::sys_name),
      constant("type", "snmp_polled")};
};

template <>
struct Record<pelmod::server::Changed> {
  using R = pelmod::server::Changed;
  static constexpr std::string_view name = "Changed";
  static constexpr auto fields =
      std::tuple{required("devices", &R::devices), required("maps", &R::maps), constant("type", "changed")};
};

template <>
struct Record<pelmod::server::Acks> {
  static constexpr std::string_view name = "Acks";
  static constexpr auto fields = std::tuple{constant("type", "acks")};
};

}  // namespace pelmo_core::json

namespace pelmod::server {

std::string probes_message(std::int64_t now_ms, const std::vector<ResultSample>& results,
                           const std::vector<SentSample>& sent) {
  return message(Probes{now_ms, &results, &sent});
}

std::string status_changed_message(std::int64_t at, std::optional<std::int64_t> event_id, std::string_view from,
                                   Id32 device_id, std::string_view to) {
  // Filled by position: `from` and `to` share a type, so swapping them would compile and reverse
  // the transition.
  return message(StatusChanged{at, event_id, from, device_id, to});
}

std::string snmp_polled_message(std::int64_t at, std::uint64_t duration_ms, const std::optional<std::string>& error,
                                Id32 device_id, std::size_t interfaces, const std::optional<std::string>& sys_name) {
  return message(SnmpPolled{at, duration_ms, &error, device_id, interfaces, &sys_name});
}

// For example, (true, false) gives {"devices":true,"maps":false,"type":"changed"}.
std::string changed_message(bool devices, bool maps) { return message(Changed{devices, maps}); }

std::string acks_message() { return message(Acks{}); }

}  // namespace pelmod::server
