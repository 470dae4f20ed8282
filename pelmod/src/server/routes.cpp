#include "server/routes.h"

#include "access/guard.h"
#include "access/routes.h"
#include "api/device_routes.h"
#include "api/events.h"
#include "api/map_routes.h"
#include "api/status.h"
#include "api/stream.h"
#include "api/ui_files.h"

namespace pelmod::server {

std::shared_ptr<const api::Service> router(const AppState& state) {
  api::Router routes = api::ui_routes();
  routes.route("/api/status", "GET",
               api::answer_now([state](const api::Request&) { return api::get_status(state.engine); }));
  api::add_device_routes(routes, state);
  api::add_event_routes(routes, state);
  api::add_map_routes(routes, state);
  routes.route("/api/stream", "GET", api::bound(state, api::open_stream));
  routes.merge(access::router(state));
  return std::make_shared<api::Service>(std::move(routes), [state](api::Request& request) {
    return access::guard(*state.store, *state.access, request);
  });
}

}  // namespace pelmod::server
