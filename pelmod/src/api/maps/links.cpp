/*
 * Serves the routes that list, create, re-role and delete the links between map items. Creating a
 * link runs through insert_checked, which refuses bad ends and duplicate pairs before it inserts.
 * Changing the role and deleting first call link_on_map, so a link is reachable only through the
 * map that holds it, and both finish in applied. Each write does its checks and its change within
 * one with_store callback, and calls the change applier only once that callback has succeeded.
 */
#include "api/maps/links.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "api/answers.h"
#include "api/maps/requests.h"
#include "frame/extract.h"
#include "frame/helpers.h"
#include "state/change_applier.h"
#include "store/items_links.h"
#include "store/query.h"

namespace pelmod::api {
namespace {

namespace store = pelmo_core::store;

// The store keeps speeds as signed 64-bit integers: a larger one would come
// back negative.
constexpr std::uint64_t kMaxSpeed = std::numeric_limits<std::int64_t>::max();

// Takes the body by value so that its strings can be moved out; insert_checked passes a const
// body, which is copied on the way in. The cast of the speed keeps its value only because
// create_link has already refused anything above kMaxSpeed.
store::LinkInput link_input(LinkBody body) {
  store::LinkInput input;
  input.from_item_id = body.from_item_id;
  input.to_item_id = body.to_item_id;
  input.kind = std::move(body.kind);
  input.speed_bps = static_cast<std::int64_t>(body.speed_bps);
  input.source_id = std::move(body.source_id);
  input.backup = body.backup;
  return input;
}

// Direction does not count: a link from 4 to 7 joins the pair (4, 7) and equally the pair (7, 4).
bool joins(const store::Link& link, std::uint32_t a, std::uint32_t b) {
  return (link.from_item_id == a && link.to_item_id == b) || (link.from_item_id == b && link.to_item_id == a);
}

// That the link lies on the map; 404 "no link {} on map {}" otherwise.
Checked<void> link_on_map(store::Connection& db, std::uint32_t map_id, std::uint32_t link_id) {
  // Searches the links of this one map, so the id of a link that lies on another map is not found
  // and ends in the same 404 as an unknown id.
  auto links = store::list_links(db, map_id);
  if (!links) return std::unexpected(store_error(links.error()));
  if (std::ranges::none_of(*links, [&](const store::Link& link) { return link.id == link_id; })) {
    return std::unexpected(ApiError(404, fmt::format("no link {} on map {}", link_id, map_id)));
  }
  return {};
}

// Expects a speed within kMaxSpeed, since link_input casts it unchecked. The checks run from the
// cheapest up: the comparison of the two ids needs no store access, and the list of links is read
// only once both ends are known to be on the map.
Checked<store::Link> insert_checked(store::Connection& db, std::uint32_t map_id, const LinkBody& body) {
  if (body.from_item_id == body.to_item_id) return std::unexpected(ApiError(400, "a link joins two different items"));
  // The from end is looked up first, so when both ends are wrong the error names that one.
  for (std::uint32_t end : {body.from_item_id, body.to_item_id}) {
    if (auto item = item_on_map(db, end, map_id); !item) return std::unexpected(item.error());
  }
  auto links = store::list_links(db, map_id);
  if (!links) return std::unexpected(store_error(links.error()));
  // With a link from 4 to 7 in place, a request for 7 to 4 is refused here too. This must come
  // before the insert, or the new link would match itself in the list.
  if (std::ranges::any_of(*links, [&](const store::Link& l) { return joins(l, body.from_item_id, body.to_item_id); })) {
    return std::unexpected(ApiError(409, "these items are already linked"));
  }
  auto link = store::insert_link(db, map_id, link_input(body));
  if (!link) return std::unexpected(store_error(link.error()));
  return std::move(*link);
}

// The change applier's answer to a write that went through: 204.
Checked<Response> applied(const server::AppState& state, const Checked<void>& done) {
  if (!done) return std::unexpected(done.error());
  server::apply_changes(state, false, true);
  return Response::empty(204);
}

}  // namespace

Checked<Response> list_links(const server::AppState& state, const Request&) {
  Checked<std::vector<store::Link>> links =
      with_store(state, [&](store::Connection& db) { return store::list_all_links(db); });
  if (!links) return std::unexpected(links.error());
  return record_answer(200, *links);
}

Checked<Response> create_link(const server::AppState& state, const Request& request) {
  auto map_id = path_u32(request);
  if (!map_id) return std::unexpected(map_id.error());
  auto body = json_body<LinkBody>(request);
  if (!body) return std::unexpected(body.error());
  // 9223372036854775807 is the largest speed accepted; one more no longer fits the signed type
  // that link_input casts to.
  if (body->speed_bps > kMaxSpeed) {
    return std::unexpected(ApiError(400, fmt::format("speed_bps is at most {}", kMaxSpeed)));
  }
  Checked<store::Link> created =
      with_store(state, [&](store::Connection& db) { return insert_checked(db, *map_id, *body); });
  if (!created) return std::unexpected(created.error());
  server::apply_changes(state, false, true);
  return record_answer(201, *created);
}

Checked<Response> set_link_role(const server::AppState& state, const Request& request) {
  auto ids = path_u32_pair(request);
  if (!ids) return std::unexpected(ids.error());
  auto body = json_body<LinkRole>(request);
  if (!body) return std::unexpected(body.error());
  const auto [map_id, link_id] = *ids;
  Checked<void> done = with_store(state, [&](store::Connection& db) -> Checked<void> {
    // The 404 is handed back as it is, since link_on_map has the same result type as this
    // callback.
    if (auto on_map = link_on_map(db, map_id, link_id); !on_map) return on_map;
    auto set = store::set_link_backup(db, link_id, body->backup);
    // Only a store error is looked at; that the link exists was settled by link_on_map.
    if (!set) return std::unexpected(store_error(set.error()));
    return {};
  });
  return applied(state, done);
}

Checked<Response> delete_link(const server::AppState& state, const Request& request) {
  auto ids = path_u32_pair(request);
  if (!ids) return std::unexpected(ids.error());
  const auto [map_id, link_id] = *ids;
  Checked<void> done = with_store(state, [&](store::Connection& db) -> Checked<void> {
    if (auto on_map = link_on_map(db, map_id, link_id); !on_map) return on_map;
    // The statement goes by link id alone, so the check above is what ties the delete to the map
    // in the path. It also makes the count of deleted rows needless here, unlike in the delete of
    // an item.
    auto deleted = store::execute(db, "DELETE FROM links WHERE id = ?1", link_id);
    if (!deleted) return std::unexpected(store_error(deleted.error()));
    return {};
  });
  return applied(state, done);
}

}  // namespace pelmod::api
