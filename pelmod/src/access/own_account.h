#pragma once

#include "access/sign_in.h"
#include "frame/errors.h"
#include "frame/handler.h"
#include "frame/http.h"
#include "state/app_state.h"

// The caller's own account: who it is, signing out, and its password.
namespace pelmod::access {

// GET /api/auth/me: {user, via, has_password, auth_required, vault_open}.
// The store is read only for a caller with an account.
api::Checked<api::Response> me(const server::AppState& state, const api::Request& request);

// POST /api/auth/logout: ends the session a session caller signed in with
// (audited "auth.logout"); any other caller gets 204 and nothing changes.
api::Checked<api::Response> logout(const server::AppState& state, const api::Request& request);

// PUT /api/me/password {current, new}: sets the caller's new password once the
// current one verifies (an account without a password needs none), and ends
// every other live session of the account; the update and the session ends
// take effect together or not at all. A wrong current password counts as a
// failed sign-in of the caller's name and address, and while the sign-in
// limiter locks either this route answers its 429 too, so a stolen session
// cannot guess the password without limit. Answers 204; 400 without an
// account or for a new password that breaks the rules; 403 "The current
// password is wrong."; 503 while the password queue is full.
void change_own_password(const server::AppState& state, api::Request request, api::Reply reply,
                         const MonoNow& now = steady_now());

}  // namespace pelmod::access
