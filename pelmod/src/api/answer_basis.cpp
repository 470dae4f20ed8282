/*
 * Collects, in one pass, the values by which a kept answer is later compared: the store's handle
 * and change count, read under its lock, and the optional status list and orders number.
 */
#include "api/answer_basis.h"

namespace pelmod::api {

AnswerBasis store_basis(const pelmo_core::store::Connection& db) {
  AnswerBasis basis;
  basis.store = db.handle();
  basis.store_changes = db.changes();
  return basis;
}

AnswerBasis basis_now(const server::AppState& state, bool status, bool orders) {
  AnswerBasis basis;
  if (auto db = state.store->lock()) basis = store_basis(**db);
  if (status) basis.status = state.engine.shared_status();
  if (orders) {
    if (auto held = server::read_orders(state)) basis.orders = state.orders->seq;
  }
  return basis;
}

}  // namespace pelmod::api
