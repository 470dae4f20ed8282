/*
 * Forwards to the order cache's read lock; the caller holds the guard.
 */
#include "state/app_state.h"

namespace pelmod::server {

std::optional<pelmo_core::RwLocked<std::vector<order::MapOrder>>::ReadGuard> read_orders(const AppState& state) { return state.orders->read(); }

}  // namespace pelmod::server
