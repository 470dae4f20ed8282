#pragma once

#include "store/sqlite.h"
#include "store/store_error.h"

namespace pelmod::auth {

// Older databases keep the daemon's install token in the clear, in the setting
// "api_token". This turns it into an ordinary API token (stored as its digest)
// of the first administrator by user name, creating the password-less account
// "admin" when there is none, then removes the setting and appends the audit
// record "token.migrated". A token already stored under the same digest is
// kept, not doubled, so a run that stopped part-way can be repeated. False
// when there was no setting (nothing else is read or written). Takes the
// connection while the caller holds the store lock; the first store failure
// ends the run, and what the steps before it wrote stays.
pelmo_core::store::StoreResult<bool> migrate_install_token(pelmo_core::store::Connection& connection);

}  // namespace pelmod::auth
