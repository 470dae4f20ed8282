#include "server/routes.h"

#include "guard/guard.h"
#include "access/routes.h"
#include "frame/blocking.h"
#include "api/devices/routes.h"
#include "api/events/events.h"
#include "api/maps/routes.h"
#include "api/status/status.h"
#include "api/stream/stream.h"
#include "api/ui/ui_files.h"

namespace pelmod::server {

std::shared_ptr<const api::Service> router(const AppState& state) {
  api::Router routes = api::ui_routes();
  routes.route("/api/status", "GET",
               api::answer_now([state](const api::Request&) { return api::get_status(state.engine); }));
  // Every route that reads the store or waits for the engine runs off the
  // runtime's two workers, so that status and the UI files never queue behind
  // a store lock or a long encode. The stream stays: it takes its connection
  // over; the device list looks at its kept answer first.
  routes.route("/api/devices", "GET", api::device_list_route(state));
  api::Router waiting;
  api::add_device_routes(waiting, state);
  api::add_event_routes(waiting, state);
  api::add_map_routes(waiting, state);
  routes.merge(std::move(waiting.wrap_handlers(api::on_blocking_pool)));
  routes.route("/api/stream", "GET", api::bound(state, api::open_stream));
  routes.merge(std::move(access::router(state).wrap_handlers(api::on_blocking_pool)));
  return std::make_shared<api::Service>(std::move(routes), [state](api::Request& request) {
    return access::guard(*state.store, *state.access, request);
  });
}

}  // namespace pelmod::server
