#include "server/routes.h"

#include "access/guard.h"
#include "access/routes.h"
#include "api/device_routes.h"
#include "api/events.h"
#include "api/map_routes.h"
#include "api/status.h"
#include "api/stream.h"
#include "api/ui_files.h"

namespace pelmod::api {

std::shared_ptr<const Service> router(const server::AppState& state) {
  Router routes = ui_routes();
  routes.route("/api/status", "GET", answer_now([state](const Request&) { return get_status(state.engine); }));
  add_device_routes(routes, state);
  add_event_routes(routes, state);
  add_map_routes(routes, state);
  routes.route("/api/stream", "GET", bound(state, open_stream));
  routes.merge(access::router(state));
  return std::make_shared<Service>(std::move(routes), [state](Request& request) {
    return access::guard(*state.store, *state.access, request);
  });
}

}  // namespace pelmod::api
