/*
 * Holds the small steps handlers chain together, each giving a value or a ready ApiError.
 * lock_store gives the guard through which a connection is reached, and item_on_map works on that
 * connection while the caller holds it. The _or_ functions turn an absent optional into a refusal
 * with a fixed status; some hand over the value, others only point at it.
 */
#include "frame/helpers.h"

#include <fmt/format.h>

#include "store/items_links.h"

namespace pelmod::api {

Checked<Store::Guard> lock_store(Store& store) {
  auto guard = store.lock();
  if (!guard) return std::unexpected(ApiError(500, "database lock poisoned"));
  return std::move(*guard);
}

Checked<Store::Guard> lock_store(const server::AppState& state) { return lock_store(*state.store); }

Checked<pelmo_core::store::MapItem> item_on_map(pelmo_core::store::Connection& connection, std::uint32_t item_id,
                                                std::uint32_t map_id) {
  // Two layers are peeled here: the outer one is a failure of the store, the inner one a row that
  // was not found. The test for absence must come before map_id is read, since there is no item to
  // read it from otherwise.
  auto item = pelmo_core::store::get_map_item(connection, item_id);
  if (!item) return std::unexpected(store_error(item.error()));
  if (!*item || (*item)->map_id != map_id) {
    return std::unexpected(ApiError(400, fmt::format("item {} is not on map {}", item_id, map_id)));
  }
  return std::move(**item);
}

std::optional<std::vector<order::OrderRow>> order_rows_for_map(std::optional<OrdersGuard> orders,
                                                               std::uint32_t map_id) {
  if (!orders) return std::nullopt;
  std::optional<std::vector<order::OrderRow>> rows;
  for (const order::MapOrder& entry : **orders) {
    if (entry.map_id == map_id) {
      rows = entry.rows;
      break;
    }
  }
  // The rows are already copied, so the guard can go now; a by-value parameter may otherwise live
  // until the end of the caller's full expression.
  orders.reset();
  return rows;
}

bool contains_any_char(std::string_view text, char a, char b, char c) {
  // The array has no terminating null, hence the explicit length of 3.
  const char set[] = {a, b, c};
  return text.find_first_of(std::string_view(set, 3)) != std::string_view::npos;
}

Checked<auth::Role> require_role(std::optional<auth::Role> role) {
  if (!role) return std::unexpected(ApiError(400, "The role is admin or viewer."));
  return *role;
}

Checked<pelmo_core::store::Device> device_or_404(std::optional<pelmo_core::store::Device> device, std::uint32_t id) {
  if (!device) return std::unexpected(ApiError(404, fmt::format("no device {}", id)));
  return std::move(*device);
}

// The pointer leads into the caller's optional, which must outlive it and not be reassigned; a
// temporary passed here would leave it dangling after the statement. The same holds for map_or_404
// and vault_or_503.
Checked<const pelmo_core::store::Device*> device_ref_or_404(const std::optional<pelmo_core::store::Device>& device,
                                                            std::uint32_t id) {
  if (!device) return std::unexpected(ApiError(404, fmt::format("no device {}", id)));
  return &*device;
}

Checked<const pelmo_core::store::Map*> map_or_404(const std::optional<pelmo_core::store::Map>& map, std::uint32_t id) {
  if (!map) return std::unexpected(ApiError(404, fmt::format("no map {}", id)));
  return &*map;
}

Checked<pelmo_core::store::User> user_or_404(std::optional<pelmo_core::store::User> user, std::uint32_t id) {
  if (!user) return std::unexpected(ApiError(404, fmt::format("no user {}", id)));
  return std::move(*user);
}

Checked<pelmo_core::store::DeviceCredential> credential_or_409(
    std::optional<pelmo_core::store::DeviceCredential> credential) {
  if (!credential) return std::unexpected(ApiError(409, "The saved account was removed since the launch began."));
  return std::move(*credential);
}

Checked<const vault::Vault*> vault_or_503(const std::optional<vault::Vault>& vault) {
  if (!vault) return std::unexpected(ApiError(503, "The vault is closed."));
  return &*vault;
}

}  // namespace pelmod::api
