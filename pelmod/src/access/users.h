#pragma once

#include <string_view>

#include "frame/errors.h"
#include "frame/handler.h"
#include "frame/helpers.h"
#include "frame/http.h"
#include "state/app_state.h"
#include "store/records.h"

// Administration of the daemon's accounts. One rule keeps the administrators
// from locking themselves out: the last enabled administrator can be neither
// demoted, nor disabled, nor deleted. Every change an account undergoes in one
// request takes effect as a whole, and its audit records follow it.
namespace pelmod::access {

// Nothing when an account as stored may become `role_after` and
// `disabled_after`; 409 "This is the last enabled administrator. Make another
// one first." when it is the only enabled administrator and would stop being
// one. Counts under the caller's hold of the store lock.
api::Checked<void> check_last_admin(pelmo_core::store::Connection& connection, const pelmo_core::store::User& stored,
                                    std::string_view role_after, bool disabled_after);

// GET /api/admin/users: every account, by user name without regard to case.
api::Checked<api::Response> list_users(const server::AppState& state, const api::Request& request);

// POST /api/admin/users {username, role, password}: 201 with the account; 400
// for a name, role or password that breaks its rule; 409 "There is already an
// account called {}."; 503 while the password queue is full.
void create_user(const server::AppState& state, api::Request request, api::Reply reply);

// PUT /api/admin/users/{id} {role, disabled, password}: applies the given
// changes in the order role, enabled state, password, and answers 200 with the
// account. Disabling and setting the password (except administrators setting
// their own) end the account's sessions.
void update_user(const server::AppState& state, api::Request request, api::Reply reply);

// DELETE /api/admin/users/{id}: ends the sessions, revokes the tokens and
// deletes the account, together; 204.
api::Checked<api::Response> delete_user(const server::AppState& state, const api::Request& request);

// DELETE /api/admin/users/{id}/sessions: ends every session of the account; 204.
api::Checked<api::Response> end_user_sessions(const server::AppState& state, const api::Request& request);

}  // namespace pelmod::access
