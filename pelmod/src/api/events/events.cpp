/*
 * Lists outages and sets or clears their acknowledgement. Each handler reads its inputs first,
 * makes one store call through with_store and answers from the result, so a request that cannot be
 * read never reaches the store. The two handlers for a single outage share one ending that tells a
 * changed row from a missing one. Open pages are told of a change only after the store call has
 * succeeded.
 */
#include "api/events/events.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "api/answers.h"
#include "api/api_log.h"
#include "api/events/requests.h"
#include "frame/extract.h"
#include "frame/helpers.h"
#include "frame/query.h"
#include "base/log.h"
#include "state/change_applier.h"
#include "base/unix_time.h"
#include "store/events_settings.h"
#include "store/records_json.h"
#include "base/text.h"

namespace pelmod::api {
namespace {

namespace store = pelmo_core::store;

constexpr std::uint32_t kDefaultLimit = 200;
constexpr std::uint32_t kMostRows = 5000;
// Counted in code points, not bytes, so that the cut does not split a UTF-8 sequence.
constexpr std::size_t kNoteChars = 200;

// The answer of the acknowledge-all route: how many outages it acknowledged.
struct Acknowledged {
  std::uint64_t acknowledged = 0;
};

}  // namespace
}  // namespace pelmod::api

template <>
struct pelmo_core::json::Record<pelmod::api::Acknowledged> {
  using R = pelmod::api::Acknowledged;
  static constexpr std::string_view name = "Acknowledged";
  static constexpr auto fields = std::tuple{required("acknowledged", &R::acknowledged)};
};

namespace pelmod::api {
namespace {

// Trimmed of white space at both ends, then its first 200 characters.
std::string stored_note(std::string_view note) {
  // Trimming comes first, so leading blanks use up none of the 200: a note of 5 blanks and 200
  // letters keeps all its letters.
  return std::string(pelmo_core::text::first_code_points(pelmo_core::text::trim(note), kNoteChars));
}

// The body of an acknowledge route, read whole and as an AckBody.
Checked<AckBody> read_ack(const Request& request) {
  // A body that cannot be read keeps the refusal of body_text; only text that was read gets as far
  // as the 400 of ack_body.
  auto text = body_text(request);
  if (!text) return std::unexpected(text.error());
  auto body = ack_body(*text);
  if (!body) return std::unexpected(body.error());
  return std::move(*body);
}

// The answer to one outage's change: announced when a row changed, else 404.
Checked<Response> one_event_answer(const server::AppState& state, const Checked<bool>& changed, std::uint64_t id) {
  // The error is passed on before the flag is looked at, since a failed call holds no flag.
  // Neither an error nor a 404 is announced.
  if (!changed) return std::unexpected(changed.error());
  if (!*changed) return std::unexpected(ApiError(404, fmt::format("no event {}", id)));
  server::announce_acks(state);
  return Response::empty(204);
}

}  // namespace

Checked<Response> list_events(const server::AppState& state, const Request& request) {
  std::optional<std::uint64_t> since;
  std::optional<bool> open;
  std::optional<std::uint32_t> limit;
  if (auto query = read_query(request, {{"since", &since}, {"open", &open}, {"limit", &limit}}); !query) {
    return std::unexpected(query.error());
  }
  // No limit gives 200 and a limit of 9000 gives 5000, while 0 stays 0.
  const std::uint32_t rows = std::min(limit.value_or(kDefaultLimit), kMostRows);
  // Unix seconds past the store's signed range are later than every outage's end.
  const std::optional<store::Time> from =
      since ? std::optional(static_cast<store::Time>(std::min<std::uint64_t>(*since, INT64_MAX))) : std::nullopt;
  // A `since` of 2^63 arrives here as 2^63 - 1; cast without the clamp it would be negative, a
  // time in the far past. Without `open` the flag passed is false.
  auto events = with_store(state, [&](store::Connection& db) {
    return store::list_events(db, open.value_or(false), from, rows);
  });
  if (!events) return std::unexpected(events.error());
  return record_answer(200, *events);
}

Checked<Response> acknowledge_all_events(const server::AppState& state, const Request& request) {
  auto body = read_ack(request);
  if (!body) return std::unexpected(body.error());
  const std::string note = stored_note(body->note);
  // One store call covers all the outages, so they get the same note and the same time.
  auto count = with_store(state, [&](store::Connection& db) {
    return store::acknowledge_open_events(db, body->devices, note, pelmo_core::unix_now());
  });
  if (!count) return std::unexpected(count.error());
  // When nothing was acknowledged no page has to reload; the answer is still 200, with a count of
  // 0.
  if (*count > 0) {
    // An empty device list is still a list, so "(all)" is logged only when the body had none.
    logger().info("acknowledged {} outages{}", *count, body->devices ? "" : " (all)");
    server::announce_acks(state);
  }
  return record_answer(200, Acknowledged{*count});
}

// The id is checked before the body, so a bad id is refused whatever the body holds. Both must be
// good before the store is touched.
Checked<Response> acknowledge_event(const server::AppState& state, const Request& request) {
  auto id = path_u64(request);
  if (!id) return std::unexpected(id.error());
  auto body = read_ack(request);
  if (!body) return std::unexpected(body.error());
  const std::string note = stored_note(body->note);
  auto changed = with_store(state, [&](store::Connection& db) {
    return store::acknowledge_event(db, static_cast<std::int64_t>(*id), note, pelmo_core::unix_now());
  });
  return one_event_answer(state, changed, *id);
}

// Reads no body, so there is no note to give and a bad id is the only refusal before the store
// call.
Checked<Response> unacknowledge_event(const server::AppState& state, const Request& request) {
  auto id = path_u64(request);
  if (!id) return std::unexpected(id.error());
  auto changed = with_store(
      state, [&](store::Connection& db) { return store::unacknowledge_event(db, static_cast<std::int64_t>(*id)); });
  return one_event_answer(state, changed, *id);
}

void add_event_routes(Router& routes, const server::AppState& state) {
  routes.route("/api/events", "GET", bound(state, list_events));
  routes.route("/api/events/ack", "POST", bound(state, acknowledge_all_events));
  routes.route("/api/events/{id}/ack", "POST", bound(state, acknowledge_event));
  routes.route("/api/events/{id}/unack", "POST", bound(state, unacknowledge_event));
}

}  // namespace pelmod::api
