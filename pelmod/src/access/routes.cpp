#include "access/routes.h"

#include "access/audit.h"

namespace pelmod::access {

api::Router router(const server::AppState& state) {
  api::Router routes;
  routes.route("/api/admin/audit", "GET",
               api::answer_now([state](const api::Request& request) { return list_audit(*state.store, request); }));
  return routes;
}

}  // namespace pelmod::access
