#include "api/routes.h"

#include "access/guard.h"
#include "access/routes.h"
#include "api/blocking.h"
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
  // Every route that reads the store or waits for the engine runs off the
  // runtime's two workers, so that status and the UI files never queue behind
  // a store lock or a long encode. The stream stays: it takes its connection
  // over; the device list looks at its kept answer first.
  routes.route("/api/devices", "GET", device_list_route(state));
  Router waiting;
  add_device_routes(waiting, state);
  add_event_routes(waiting, state);
  add_map_routes(waiting, state);
  routes.merge(std::move(waiting.wrap_handlers(on_blocking_pool)));
  routes.route("/api/stream", "GET", bound(state, open_stream));
  routes.merge(std::move(access::router(state).wrap_handlers(on_blocking_pool)));
  return std::make_shared<Service>(std::move(routes), [state](Request& request) {
    return access::guard(*state.store, *state.access, request);
  });
}

}  // namespace pelmod::api
