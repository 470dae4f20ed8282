#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "auth/role.h"
#include "frame/errors.h"
#include "frame/helpers.h"
#include "frame/http.h"
#include "state/app_state.h"
#include "store/records.h"
#include "store/sqlite.h"

// Which saved account a launch of a device's WinBox ("winbox") or web page
// ("web") would sign in with for a role, or the sentence that says why it
// opens at the login screen. The kinds of the purpose come first, then the
// accesses of the role, then the scope (the device, then its maps, nearest
// first). Reads only; nothing is cached.
namespace pelmod::access {

// Exactly one of the two is set.
struct LaunchChoice {
  std::optional<pelmo_core::store::DeviceCredential> credential;  // its secret still sealed
  std::optional<std::string> note;
};

// True for "winbox" and "web", exactly.
bool is_launch_purpose(std::string_view purpose);

// Whether a launch under `role` may use an account of `access`: an
// administrator "full" and "read", a viewer "read" only.
bool role_may_use(auth::Role role, std::string_view access);

// The choice for a device on a connection whose lock the caller holds.
// `purpose` is one of the two; `vault_open` says whether a chosen account's
// secret could be opened. Store failures as store_error says.
api::Checked<LaunchChoice> launch_choice(pelmo_core::store::Connection& connection, auth::Role role,
                                         pelmo_core::store::Id32 device_id, std::string_view purpose,
                                         bool vault_open);

// GET /api/launch/options?device=: [{purpose, access, note}] for "winbox"
// then "web", under the caller's role; 400 "device is required".
api::Checked<api::Response> launch_options(const server::AppState& state, const api::Request& request);

}  // namespace pelmod::access
