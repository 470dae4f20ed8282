#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "frame/handler.h"
#include "frame/http.h"
#include "state/app_state.h"

namespace pelmod::access {

// The most sessions an account holds; a sign-in past them ends the oldest.
inline constexpr std::int64_t kSessionsPerAccount = 20;

// The monotonic clock the sign-in limiter is read with; tests set it.
using MonoNow = std::function<std::chrono::steady_clock::time_point()>;
MonoNow steady_now();

// POST /api/auth/login {username, password, client}: a new session for an
// account's name and password, answered {token, expires_at, user}. The name is
// trimmed and matched without regard to ASCII case; the limiter is asked
// before anything else, and every attempt it lets through costs one Argon2
// verification (against a dummy hash for an unknown name), so the answer does
// not tell which names exist. Every refusal is the same 401 "Wrong user name or
// password."; the audit record "auth.login_failed" keeps the true reason.
// Answers 400 on an engine without accounts, 429 while the address or the
// name is locked, 503 while the password queue is full.
void login(const server::AppState& state, api::Request request, api::Reply reply, const MonoNow& now = steady_now());

}  // namespace pelmod::access
