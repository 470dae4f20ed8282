#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/errors.h"
#include "frame/helpers.h"
#include "frame/http.h"
#include "state/app_state.h"
#include "store/records.h"
#include "store/sqlite.h"

// Saved device accounts: a user name and a sealed password per (scope kind,
// scope id, kind, access), attached to one device or to one map. A map's
// account serves the devices on it and on the maps inside it through group
// doors, unless the device or a nearer map has its own of that kind and
// access. Passwords leave the vault only through reveal and launch grants;
// no other answer, audit record or log line holds one. The guard admits only
// administrators below /api/admin, so these handlers check no role.
namespace pelmod::access {

using MapChain = std::vector<std::pair<pelmo_core::store::Id32, std::uint32_t>>;

// The account of `kind` and `access` that applies to the device: its own,
// else the first map of its chain (nearest first) that has one; none
// otherwise. `accounts` in the store's list order.
const pelmo_core::store::DeviceCredential* find_scoped_credential(
    const std::vector<pelmo_core::store::DeviceCredential>& accounts, pelmo_core::store::Id32 device_id,
    const MapChain& chain, std::string_view kind, std::string_view access);

// Every stored account and the device's map chain, read on the locked store:
// what the choice of an applying account needs.
struct DeviceAccounts {
  std::vector<pelmo_core::store::DeviceCredential> all;
  MapChain chain;
  pelmo_core::store::Id32 device_id = 0;

  const pelmo_core::store::DeviceCredential* find(std::string_view kind, std::string_view access) const {
    return find_scoped_credential(all, device_id, chain, kind, access);
  }
};
api::Checked<DeviceAccounts> read_device_accounts(pelmo_core::store::Connection& connection,
                                                  pelmo_core::store::Id32 device_id);

// PUT /api/admin/credentials {scope_kind, scope_id, kind, access, username,
// secret}: creates the key's account or updates it in place (an empty secret
// keeps the stored one); 200 with the account. 503 while the vault is closed,
// before any field is checked. The request's body is wiped once read.
api::Checked<api::Response> put_credential(const server::AppState& state, api::Request& request);

// GET /api/admin/credentials?device=|map=: the accounts of that scope (device
// wins over map), or all, in the store's order.
api::Checked<api::Response> list_credentials(const server::AppState& state, const api::Request& request);

// GET /api/admin/credentials/effective?device=: six {kind, access, credential}
// rows, routeros, web, ssh each full then read, with the applying account or null.
api::Checked<api::Response> effective_credentials(const server::AppState& state, const api::Request& request);

// DELETE /api/admin/credentials/{id}: 204; 404 "no credential {}". Works
// while the vault is closed.
api::Checked<api::Response> delete_credential(const server::AppState& state, const api::Request& request);

// POST /api/admin/credentials/{id}/reveal: 200 {id, username, secret} with
// "cache-control: no-store"; 503 "The vault is closed."; 500 with the vault's
// text when the secret does not open.
api::Checked<api::Response> reveal_credential(const server::AppState& state, const api::Request& request);

}  // namespace pelmod::access
