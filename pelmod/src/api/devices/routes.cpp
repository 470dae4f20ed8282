/*
 * Binds the device paths to their handlers. Most are plain functions that `bound` ties to the
 * state; the series and SNMP routes get handlers made by their own functions. The list route has
 * two ways over one shared cache: a look for a kept answer on the calling worker, and a build on
 * the blocking pool.
 */
#include "api/devices/routes.h"

#include <memory>

#include "frame/blocking.h"
#include "api/devices/changes.h"
#include "api/devices/control.h"
#include "api/devices/engine_reads.h"
#include "api/devices/views.h"

namespace pelmod::api {

void add_device_routes(Router& routes, const server::AppState& state) {
  routes.route("/api/devices", "POST", bound(state, create_device));
  routes.route("/api/devices/{id}", "GET", bound(state, get_device));
  routes.route("/api/devices/{id}", "PUT", bound(state, update_device));
  routes.route("/api/devices/{id}", "DELETE", bound(state, delete_device));
  routes.route("/api/devices/{id}/series", "GET", device_series(state));
  routes.route("/api/devices/{id}/snmp", "GET", device_snmp(state));
  routes.route("/api/devices/{id}/poll", "POST", bound(state, poll_device));
  routes.route("/api/devices/{id}/paused", "PUT", bound(state, set_device_paused));
  routes.route("/api/reload", "POST", bound(state, reload));
}

Handler device_list_route(const server::AppState& state) {
  // Shared by both lambdas, so a list built on the pool is what a later look on the worker finds.
  auto answers = std::make_shared<AnswerCache>();
  Handler build = on_blocking_pool(
      answer_now([state, answers](const Request& request) { return list_devices(state, *answers, request); }));
  return [state, answers, build](Request request, Reply reply) {
    // A kept answer goes out from the worker at once; the two thread changes
    // of the blocking pool would cost more than the look.
    if (auto kept = kept_device_list(state, *answers, request)) return reply(std::move(*kept));
    // Neither object has been moved from when the look finds nothing.
    build(std::move(request), std::move(reply));
  };
}

}  // namespace pelmod::api
