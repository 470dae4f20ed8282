/*
 * Ties the paths and methods of the map, item, link and UI-settings routes to their handlers. Most
 * handlers need only the state and the request, and bound supplies the state; reading a single map
 * also needs a cache, so it gets a lambda of its own.
 */
#include "api/maps/routes.h"

#include <memory>

#include "api/maps/links.h"
#include "api/maps/items.h"
#include "api/maps/maps.h"
#include "api/maps/ui_settings.h"

namespace pelmod::api {

void add_map_routes(Router& routes, const server::AppState& state) {
  routes.route("/api/maps", "GET", bound(state, list_maps));
  routes.route("/api/maps", "POST", bound(state, create_map));
  // Held by shared_ptr because the handler outlives this function, and copies of the lambda then
  // share one cache. No write route is given it: a kept answer is judged by its basis, not cleared
  // by the writes.
  auto answers = std::make_shared<AnswerCache>();
  routes.route("/api/maps/{id}", "GET", answer_now([state, answers](const Request& request) {
                 return get_map(state, *answers, request);
               }));
  routes.route("/api/maps/{id}", "PUT", bound(state, update_map));
  routes.route("/api/maps/{id}", "DELETE", bound(state, delete_map));
  routes.route("/api/maps/{id}/items", "POST", bound(state, create_map_item));
  routes.route("/api/maps/{id}/items/{item_id}/position", "PUT", bound(state, move_map_item));
  routes.route("/api/maps/{id}/items/{item_id}", "DELETE", bound(state, delete_map_item));
  routes.route("/api/maps/{id}/items/{item_id}", "PUT", bound(state, update_map_item));
  routes.route("/api/maps/{id}/links", "POST", bound(state, create_link));
  routes.route("/api/maps/{id}/links/{link_id}", "DELETE", bound(state, delete_link));
  routes.route("/api/maps/{id}/links/{link_id}", "PUT", bound(state, set_link_role));
  routes.route("/api/maps/{id}/paused", "PUT", bound(state, set_map_paused));
  routes.route("/api/map-items", "GET", bound(state, list_map_items));
  routes.route("/api/links", "GET", bound(state, list_links));
  routes.route("/api/ui-settings", "GET", bound(state, get_ui_settings));
  routes.route("/api/ui-settings", "PUT", bound(state, put_ui_settings));
}

}  // namespace pelmod::api
