#pragma once

#include <string>
#include <string_view>

#include "auth/principal.h"
#include "frame/errors.h"
#include "frame/helpers.h"
#include "frame/http.h"
#include "store/sqlite.h"

// The audit log: who did what, appended to the store's append-only table.
// Actions read as an area and a verb ("auth.login", "access.denied"). No
// record ever holds a password, token, ticket, key, secret or query string.
namespace pelmod::access {

// A text the caller chose (a token's name, a device's, a client label) as an
// audit detail quotes it: in double quotes, with '"' and '\' after a
// backslash and control characters escaped, so that it cannot end its quotes
// and read as more of the record.
std::string quote_text(std::string_view text);

// The same, but bare when it is a plain word (ASCII letters, digits and
// "-_.@:/", not empty), as most names are.
std::string quote_unless_plain(std::string_view text);

// Writes one record for `principal` on a connection whose lock the caller
// holds: actor its user name, actor id its user id, ip its address, and the
// detail followed by how it was admitted (" (local engine)", " (API token
// #{})", " (CLI on the host)", nothing for a session), trimmed. Logs "audit:
// {user} {action} {target}: {detail} from {ip}" at info first. A record that
// cannot be written is logged ("audit log: {}") and lost; the caller goes on.
void audit_locked(pelmo_core::store::Connection& connection, const auth::Principal& principal,
                  std::string_view action, std::string_view target, std::string_view detail);

// The same for a caller that does not hold the store lock: takes it for the
// append. A poisoned lock loses the record with the error line "audit log:
// database lock poisoned; lost {action} {target} by {user}". Calling it with
// the lock held would wait for ever.
void audit(api::Store& store, const auth::Principal& principal, std::string_view action, std::string_view target,
           std::string_view detail);
void audit(const server::AppState& state, const auth::Principal& principal, std::string_view action,
           std::string_view target, std::string_view detail);

// GET /api/admin/audit: the entries newest first, paged by the query
// {before, action, limit}. An action of lower-case letters, "." and "_"
// filters by that prefix; anything else lists everything. The limit defaults
// to 200 and is kept within 1 to 1000.
api::Checked<api::Response> list_audit(api::Store& store, const api::Request& request);

}  // namespace pelmod::access
