#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "auth/role.h"
#include "frame/errors.h"
#include "order/sweep_order.h"
#include "state/app_state.h"
#include "store/records.h"
#include "store/sqlite.h"
#include "vault/vault.h"

// The steps every handler shares. A handler reads as its operation: take its
// inputs (extract.h, query.h), check them, lock the store, read or write,
// unlock, then apply changes or wait, and answer. The store lock is released
// before anything that waits or takes another lock.
namespace pelmod::api {

using server::Store;
// The sweep-order cache as its readers hold it (server::read_orders).
using OrdersGuard = pelmo_core::RwLocked<std::vector<order::MapOrder>>::ReadGuard;

// The store, held until the guard goes; 500 "database lock poisoned" when a
// holder failed while holding it. Blocks until the lock is free.
Checked<Store::Guard> lock_store(Store& store);
Checked<Store::Guard> lock_store(const server::AppState& state);

// Runs `step` on the locked store and releases it. The lock's failure and the
// store's become the API's errors; a step that already answers in the API's
// errors passes them through as they are.
template <class Step>
auto with_store(const server::AppState& state, Step&& step)
    -> Checked<typename std::invoke_result_t<Step, pelmo_core::store::Connection&>::value_type> {
  auto db = lock_store(state);
  if (!db) return std::unexpected(db.error());
  auto done = step(**db);
  if constexpr (std::is_same_v<typename decltype(done)::error_type, ApiError>) {
    return done;
  } else {
    if (!done) return std::unexpected(store_error(done.error()));
    if constexpr (std::is_void_v<typename decltype(done)::value_type>) {
      return {};
    } else {
      return std::move(*done);
    }
  }
}

// The item, when it exists and lies on `map_id`; else 400 "item {} is not on
// map {}" (a missing item and one of another map alike). Store failures as
// store_error says.
Checked<pelmo_core::store::MapItem> item_on_map(pelmo_core::store::Connection& connection, std::uint32_t item_id,
                                                std::uint32_t map_id);

// A copy of the cached sweep-order rows of `map_id`, releasing the read lock;
// none when the lock was poisoned (no guard) or no map has that id.
std::optional<std::vector<order::OrderRow>> order_rows_for_map(std::optional<OrdersGuard> orders,
                                                               std::uint32_t map_id);

// Whether any byte of `text` is one of the three.
bool contains_any_char(std::string_view text, char a, char b, char c);

// Absent values as their refusals.
Checked<auth::Role> require_role(std::optional<auth::Role> role);  // 400 "The role is admin or viewer."
Checked<pelmo_core::store::Device> device_or_404(std::optional<pelmo_core::store::Device> device,
                                                 std::uint32_t id);  // 404 "no device {}"
Checked<const pelmo_core::store::Device*> device_ref_or_404(const std::optional<pelmo_core::store::Device>& device,
                                                            std::uint32_t id);  // 404 "no device {}"
Checked<const pelmo_core::store::Map*> map_or_404(const std::optional<pelmo_core::store::Map>& map,
                                                  std::uint32_t id);  // 404 "no map {}"
Checked<pelmo_core::store::User> user_or_404(std::optional<pelmo_core::store::User> user,
                                             std::uint32_t id);  // 404 "no user {}"
// 409 "The saved account was removed since the launch began."
Checked<pelmo_core::store::DeviceCredential> credential_or_409(
    std::optional<pelmo_core::store::DeviceCredential> credential);
Checked<const vault::Vault*> vault_or_503(const std::optional<vault::Vault>& vault);  // 503 "The vault is closed."

}  // namespace pelmod::api
