#pragma once

#include "api/answer_cache.h"
#include "state/app_state.h"
#include "store/sqlite.h"

namespace pelmod::api {

// The store's part of a basis, for rows read from `db` under the lock the
// caller holds.
AnswerBasis store_basis(const pelmo_core::store::Connection& db);

// The basis as it stands now of an answer read from the store and, as asked,
// from the engine's status list and the sweep orders. With the store's lock
// poisoned it is one that no kept answer has.
AnswerBasis basis_now(const server::AppState& state, bool status, bool orders);

}  // namespace pelmod::api
