/*
 * Builds the table that ties each path and method to its handler, with the state copied into the
 * closures written here. Functions that return their answer are mostly adapted through api::bound
 * or api::answer_now, while those that may answer from a password job take the request and the
 * reply by value and call the reply themselves.
 */
#include "access/routes.h"

#include "access/api_tokens.h"
#include "guard/audit.h"
#include "access/credentials.h"
#include "access/launch_choice.h"
#include "access/launch_tickets.h"
#include "access/own_account.h"
#include "access/server_info.h"
#include "access/sign_in.h"
#include "access/users.h"

namespace pelmod::access {
namespace {

// A handler that may answer later, from a password job.
api::Handler later(const server::AppState& state, void (*handler)(const server::AppState&, api::Request, api::Reply)) {
  // Request and reply are moved on, since the handler may keep them past this call; the state is
  // copied into the closure because the reference given here need not last as long as the route.
  return [state, handler](api::Request request, api::Reply reply) {
    handler(state, std::move(request), std::move(reply));
  };
}

}  // namespace

api::Router router(const server::AppState& state) {
  api::Router routes;
  routes.route("/api/auth/login", "POST", [state](api::Request request, api::Reply reply) {
    login(state, std::move(request), std::move(reply));
  });
  routes.route("/api/auth/logout", "POST", api::bound(state, logout));
  routes.route("/api/auth/me", "GET", api::bound(state, me));
  // Written out rather than passed to `later`: the function has a fourth parameter, the clock, and
  // its default is lost through a function pointer.
  routes.route("/api/me/password", "PUT", [state](api::Request request, api::Reply reply) {
    change_own_password(state, std::move(request), std::move(reply));
  });
  routes.route("/api/me/tokens", "GET", api::bound(state, list_own_tokens));
  routes.route("/api/me/tokens", "POST", api::bound(state, create_own_token));
  routes.route("/api/me/tokens/{id}", "DELETE", api::bound(state, revoke_own_token));
  routes.route("/api/admin/users", "GET", api::bound(state, list_users));
  routes.route("/api/admin/users", "POST", later(state, create_user));
  routes.route("/api/admin/users/{id}", "PUT", later(state, update_user));
  routes.route("/api/admin/users/{id}", "DELETE", api::bound(state, delete_user));
  routes.route("/api/admin/users/{id}/sessions", "DELETE", api::bound(state, end_user_sessions));
  routes.route("/api/admin/tokens", "GET", api::bound(state, list_all_tokens));
  routes.route("/api/admin/tokens", "POST", api::bound(state, create_token));
  routes.route("/api/admin/tokens/{id}", "DELETE", api::bound(state, revoke_token));
  // This handler takes the store alone, so the closure picks it out of the state.
  routes.route("/api/admin/audit", "GET",
               api::answer_now([state](const api::Request& request) { return list_audit(*state.store, request); }));
  routes.route("/api/admin/server", "GET", api::bound(state, server_info));
  routes.route("/api/admin/credentials", "GET", api::bound(state, list_credentials));
  // The body holds a password: the handler wipes its own copy.
  routes.route("/api/admin/credentials", "PUT", [state](api::Request request, api::Reply reply) {
    // The request is passed as this closure's own object, which is what lets the handler change
    // it, and the reply is called before the closure returns.
    reply(put_credential(state, request));
  });
  routes.route("/api/admin/credentials/effective", "GET", api::bound(state, effective_credentials));
  routes.route("/api/admin/credentials/{id}", "DELETE", api::bound(state, delete_credential));
  routes.route("/api/admin/credentials/{id}/reveal", "POST", api::bound(state, reveal_credential));
  routes.route("/api/launch/options", "GET", api::bound(state, launch_options));
  // The closure lets the default monotonic clock apply, which naming the function alone would not.
  routes.route("/api/launch", "POST", api::answer_now([state](const api::Request& request) {
    return request_launch(state, request);
  }));
  routes.route("/api/launch/redeem", "POST", api::answer_now([state](const api::Request& request) {
    return redeem_launch(state, request);
  }));
  return routes;
}

}  // namespace pelmod::access
