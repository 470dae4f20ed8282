#pragma once

#include "access/sign_in.h"
#include "frame/errors.h"
#include "frame/http.h"
#include "state/app_state.h"

// Launch tickets: a page asks for a launch of a device and gets a one-use
// ticket that lives 30 seconds; the desktop shell redeems it, with the same
// bearer, for the device's address and the chosen saved account in the clear.
// The page never holds the password. Tickets live in memory under their
// digest; a ticket is spent by the first request that presents it, whatever
// that request's answer. The store's and the tickets' locks are never held
// together.
namespace pelmod::access {

// How long a ticket may be redeemed after its issue.
inline constexpr std::chrono::seconds kTicketLife{30};

// POST /api/launch {device_id, purpose}: 200 {ticket, expires_in, access,
// kind, note} with "cache-control: no-store"; 400 for another purpose, 404 "no
// device {}". Drops the expired tickets; `now` reads the monotonic clock.
api::Checked<api::Response> request_launch(const server::AppState& state, const api::Request& request,
                             const MonoNow& now = steady_now());

// POST /api/launch/redeem {ticket}: 200 with the grant and "cache-control:
// no-store". Refusals in this order: 404 unknown, used or expired and dropped;
// 403 issued to another caller; 410 expired; 404 the device is gone; 409 the
// account is gone; 403 the caller's role no longer allows the account; 503
// the vault is closed; 500 the secret does not open.
api::Checked<api::Response> redeem_launch(const server::AppState& state, const api::Request& request,
                            const MonoNow& now = steady_now());

}  // namespace pelmod::access
