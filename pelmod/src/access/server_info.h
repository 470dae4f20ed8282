#pragma once

#include "frame/errors.h"
#include "frame/http.h"
#include "state/app_state.h"

namespace pelmod::access {

// GET /api/admin/server: how this daemon was started: {version, bind,
// tls_bind, tls_fingerprint, auth_required, vault_open, vault_key_id,
// vault_source, vault_problem, configured_in}. Reads only what the start
// fixed, so it takes no lock and always answers 200.
api::Checked<api::Response> server_info(const server::AppState& state, const api::Request& request);

}  // namespace pelmod::access
