/*
 * Manages the saved accounts for devices: stores them with sealed passwords, lists them, finds
 * which one serves a device for each kind and access, reveals a password and deletes. An account
 * belongs to a device or a map, and find_scoped_credential tries the device before its chain of
 * maps. A save passes through check_input and then through save, which looks up, seals, stores and
 * audits under one store lock. Sealing binds a password to its scope, kind and access, and
 * revealing rebuilds that binding from the stored row.
 */
#include "access/credentials.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "guard/audit.h"
#include "access/credential_terms.h"
#include "access/requests.h"
#include "access/account_answers.h"
#include "frame/extract.h"
#include "groups/groups.h"
#include "json/bind.h"
#include "store/credentials_audit.h"
#include "store/devices_maps.h"
#include "store/items_links.h"
#include "store/query.h"
#include "store/records_json.h"
#include "base/text.h"
#include "vault/binding.h"
#include "base/wipe.h"

namespace pelmod::access {
namespace {

// One pair of the effective accounts: the account that serves it, or none.
struct EffectiveAccount {
  std::string_view kind;
  std::string_view access;
  // Not owned, so the accounts it was looked up in must outlive the pair.
  const pelmo_core::store::DeviceCredential* credential = nullptr;
};

}  // namespace
}  // namespace pelmod::access

// A specialization cannot be declared inside pelmod::access and needs EffectiveAccount to be
// complete, hence the namespace closed above and reopened below.
template <>
struct pelmo_core::json::Record<pelmod::access::EffectiveAccount> {
  using R = pelmod::access::EffectiveAccount;
  static constexpr std::string_view name = "EffectiveAccount";
  static constexpr auto fields = std::tuple{required("kind", &R::kind), required("access", &R::access),
                                            required("credential", &R::credential)};
};

namespace pelmod::access {
namespace {

namespace store = pelmo_core::store;

constexpr std::size_t kUserNameChars = 128;
constexpr std::size_t kPasswordChars = 512;

// Covers 0 to 31 and 127 to 159: tab (9) and 133 are controls, while space (32) and 160 are not.
bool is_control(char32_t c) { return c <= 31 || (c >= 127 && c <= 159); }

// The user name as stored: trimmed, 1 to 128 characters, no control character.
std::optional<std::string> device_user_name(std::string_view given) {
  std::string_view name = pelmo_core::text::trim(given);
  // Counted in characters, not bytes: 128 two-byte letters take 256 bytes and still pass. A name
  // of only white space has been trimmed to zero and is refused.
  const std::size_t chars = pelmo_core::text::count_code_points(name);
  if (chars == 0 || chars > kUserNameChars) return std::nullopt;
  // decode_utf8 moves the position past each character it reads, which is what advances the loop.
  // Text that does not decode is refused like a control character.
  for (std::size_t at = 0; at < name.size();) {
    auto c = pelmo_core::text::decode_utf8(name, at);
    if (!c || is_control(*c)) return std::nullopt;
  }
  return std::string(name);
}

// An empty password passes, because save takes it as a wish to keep the stored one. Unlike the
// user name it is not trimmed, and a tab is allowed.
bool is_password_shaped(std::string_view password) {
  return pelmo_core::text::count_code_points(password) <= kPasswordChars &&
         !api::contains_any_char(password, '\n', '\r', '\0');
}

// The path's account id. A decimal number past the signed range is still an id
// that names no account: it gets the unknown id's 404, never a store failure.
struct PathId {
  std::optional<std::int64_t> row;
  std::string shown;
};

api::Checked<PathId> credential_path_id(const api::Request& request) {
  // The signed reading comes first. 9223372036854775808 fails it but passes the unsigned one, so
  // it has no row yet keeps its digits for the 404 message. When both fail, the first error is the
  // answer.
  auto id = api::path_i64(request);
  if (id) return PathId{*id, std::to_string(*id)};
  if (auto wide = api::path_u64(request)) return PathId{std::nullopt, std::to_string(*wide)};
  return std::unexpected(id.error());
}

// The stored account of the path's id, on the locked store; 404 "no credential {}".
api::Checked<store::DeviceCredential> stored_credential(store::Connection& db, const PathId& id) {
  std::optional<store::DeviceCredential> found;
  // Without a row the store is not asked and found stays empty, so both cases meet in the 404
  // below.
  if (id.row) {
    auto read = store::auth::get_device_credential(db, *id.row);
    if (!read) return std::unexpected(api::store_error(read.error()));
    found = std::move(*read);
  }
  if (!found) return std::unexpected(api::ApiError(404, fmt::format("no credential {}", id.shown)));
  return std::move(*found);
}

// The name of the account's scope, for the audit target; 404 when it is gone.
api::Checked<std::string> scope_name(store::Connection& db, std::string_view scope_kind, store::Id32 scope_id) {
  // Serves as the existence check as well: save calls this before it writes, so no account is
  // stored for a missing map or device, and any other scope word falls through to the 400.
  if (scope_kind == kScopeMap) {
    auto map = store::get_map(db, scope_id);
    if (!map) return std::unexpected(api::store_error(map.error()));
    auto found = api::map_or_404(*map, scope_id);
    if (!found) return std::unexpected(found.error());
    return (*found)->name;
  }
  if (scope_kind == kScopeDevice) {
    auto device = store::get_device(db, scope_id);
    if (!device) return std::unexpected(api::store_error(device.error()));
    auto found = api::device_ref_or_404(*device, scope_id);
    if (!found) return std::unexpected(found.error());
    return (*found)->name;
  }
  return std::unexpected(api::ApiError(400, "The scope is device or map."));
}

// Gives a text such as "device 7". It needs no lookup of the scope, so deleting and revealing do
// not depend on the device or map still being there.
std::string row_target(const store::DeviceCredential& row) {
  return fmt::format("{} {}", row.scope_kind, row.scope_id);
}

std::string row_detail(const store::DeviceCredential& row) {
  return fmt::format("#{} {} {} account, user {}", row.id, row.kind, row.access, quote_unless_plain(row.username));
}

// Made only by check_input, so save can rely on a trimmed user name and on both lengths being
// within their limits.
struct CheckedInput {
  std::string username;
  pelmo_core::SecretText password;  // empty: keep the stored one
};

// The password is owned from the call on: it moves into the result when all checks pass and is
// destroyed with the parameter when one refuses.
api::Checked<CheckedInput> check_input(const CredInput& body, pelmo_core::SecretText password) {
  if (!is_credential_kind(body.kind)) return std::unexpected(api::ApiError(400, "The kind is routeros, web or ssh."));
  if (!is_credential_access(body.access)) return std::unexpected(api::ApiError(400, "The access is full or read."));
  auto username = device_user_name(body.username);
  if (!username) {
    return std::unexpected(api::ApiError(400, "A device user name is 1 to 128 characters on one line."));
  }
  if (!is_password_shaped(password.view())) {
    return std::unexpected(api::ApiError(400, "A password is at most 512 characters on one line."));
  }
  return CheckedInput{std::move(*username), std::move(password)};
}

api::Checked<store::DeviceCredential> save(const server::AppState& state, const vault::Vault& vault,
                                           const auth::Principal& caller, const CredInput& body,
                                           const CheckedInput& input) {
  // Held to the end of the function, so the row found below cannot change before it is saved over,
  // and the audit entry's choice between created and updated stays true.
  auto db = api::lock_store(state);
  if (!db) return std::unexpected(db.error());
  auto scope = scope_name(**db, body.scope_kind, body.scope_id);
  if (!scope) return std::unexpected(scope.error());
  // These four values identify an account. A match makes this an update, the only case in which
  // the password may be left out.
  auto existing = store::auth::find_device_credential(**db, body.scope_kind, body.scope_id, body.kind, body.access);
  if (!existing) return std::unexpected(api::store_error(existing.error()));
  const bool brings_password = !input.password.view().empty();
  if (!*existing && !brings_password) return std::unexpected(api::ApiError(400, "A new account needs its password."));

  // Stays empty when no password was sent, so the store gets no new secret for the account.
  std::optional<std::vector<std::uint8_t>> sealed;
  if (brings_password) {
    // The binding is made from scope, kind and access and not from the row id, which a new account
    // does not have yet. Changing one of these in a stored row would leave its secret sealed for
    // the old values.
    auto made = vault.seal(vault::CredentialBinding::for_input(body.scope_kind, body.scope_id, body.kind, body.access),
                           input.password.view());
    if (!made) return std::unexpected(api::ApiError::internal(made.error()));
    sealed = std::move(*made);
  }
  auto saved = store::auth::save_device_credential(**db, body.scope_kind, body.scope_id, body.kind, body.access,
                                                   input.username, sealed, caller.username);
  if (!saved) return std::unexpected(api::store_error(saved.error()));

  // Only an update needs to say what became of the password; a new account has always brought one,
  // so its entry ends without a suffix.
  std::string_view suffix;
  if (*existing) suffix = brings_password ? ", new password" : ", password kept";
  audit_locked(**db, caller, *existing ? "credential.updated" : "credential.created",
               fmt::format("{} {} ({})", body.scope_kind, body.scope_id, quote_unless_plain(*scope)),
               fmt::format("#{} {} {} account, user {}{}", saved->id, saved->kind, saved->access, quote_unless_plain(saved->username),
                           suffix));
  return std::move(*saved);
}

// Three kinds by two accesses give six pairs, in this order: routeros full, routeros read, web
// full, web read, ssh full, ssh read. A pair that no account serves is kept, with a null
// credential.
std::vector<EffectiveAccount> effective(const DeviceAccounts& accounts) {
  std::vector<EffectiveAccount> pairs;
  for (std::string_view kind : kCredentialKinds) {
    for (std::string_view access : kCredentialAccesses) pairs.push_back({kind, access, accounts.find(kind, access)});
  }
  return pairs;
}

}  // namespace

// The device's own account wins, then the first map in the chain that has a match. If device 7
// holds only ssh full and its chain is map 3, then map 1, both with ssh read, a request for ssh
// read gives map 3's row. Full never stands in for read here. The returned pointer refers into the
// accounts vector and is valid only as long as that is unchanged.
const store::DeviceCredential* find_scoped_credential(const std::vector<store::DeviceCredential>& accounts,
                                                      store::Id32 device_id, const MapChain& chain,
                                                      std::string_view kind, std::string_view access) {
  auto first_of = [&](std::string_view scope_kind, store::Id32 scope_id) -> const store::DeviceCredential* {
    // The scope kind is compared along with the id, because a device and a map may have the same
    // number.
    auto found = std::ranges::find_if(accounts, [&](const store::DeviceCredential& row) {
      return row.kind == kind && row.access == access && row.scope_kind == scope_kind && row.scope_id == scope_id;
    });
    return found == accounts.end() ? nullptr : &*found;
  };
  if (const auto* own = first_of(kScopeDevice, device_id)) return own;
  // The distance is not consulted, so the chain has to arrive in order of preference.
  for (const auto& [map_id, distance] : chain) {
    if (const auto* held = first_of(kScopeMap, map_id)) return held;
  }
  return nullptr;
}

api::Checked<DeviceAccounts> read_device_accounts(store::Connection& connection, store::Id32 device_id) {
  // Two empty filters read the accounts of every scope; which of them count for the device is
  // decided later from its map chain. All three reads run under the caller's one lock, so
  // accounts, maps and items fit together.
  auto all = store::auth::list_device_credentials(connection, std::nullopt, std::nullopt);
  if (!all) return std::unexpected(api::store_error(all.error()));
  auto maps = store::list_maps(connection);
  if (!maps) return std::unexpected(api::store_error(maps.error()));
  auto items = store::list_all_map_items(connection);
  if (!items) return std::unexpected(api::store_error(items.error()));
  return DeviceAccounts{std::move(*all), groups::device_map_chain(device_id, *maps, *items), device_id};
}

api::Checked<api::Response> put_credential(const server::AppState& state, api::Request& request) {
  auto caller = api::principal(request);
  if (!caller) return std::unexpected(caller.error());
  auto body = api::json_body<CredInput>(request);
  // Wiped before the parse result is checked, so the raw text goes even when the body is refused.
  // CredInput therefore has to own its texts rather than point into the request.
  pelmo_core::wipe(request.body);
  if (!body) return std::unexpected(body.error());
  // Taken straight into a buffer that is wiped, whatever the answer.
  pelmo_core::SecretText password(body->secret ? std::move(*body->secret) : std::string());
  // Closed, the vault keeps every account as it is, user names included.
  auto vault = api::vault_or_503(state.access->vault);
  // A recorded vault problem is preferred to the general message. As this comes before
  // check_input, a closed vault answers 503 even for a kind or user name that would otherwise get
  // a 400.
  if (!vault) return api::refuse(503, state.access->vault_problem.value_or(vault.error().message));
  auto input = check_input(*body, std::move(password));
  if (!input) return std::unexpected(input.error());
  auto saved = save(state, **vault, *caller, *body, *input);
  if (!saved) return std::unexpected(saved.error());
  std::string answer;
  pelmo_core::json::Writer w(answer);
  pelmo_core::json::write(w, *saved);
  return api::Response::json(200, std::move(answer));
}

api::Checked<api::Response> list_credentials(const server::AppState& state, const api::Request& request) {
  auto query = scope_query(request);
  if (!query) return std::unexpected(query.error());
  std::optional<std::string_view> scope_kind;
  std::optional<store::Id32> scope_id;
  // Were both set, the device would decide. With neither, both filters stay empty and the accounts
  // of every scope are listed.
  if (query->device) {
    scope_kind = kScopeDevice;
    scope_id = query->device;
  } else if (query->map) {
    scope_kind = kScopeMap;
    scope_id = query->map;
  }
  auto rows = api::with_store(state, [&](store::Connection& db) {
    return store::auth::list_device_credentials(db, scope_kind, scope_id);
  });
  if (!rows) return std::unexpected(rows.error());
  return credentials_answer(*rows);
}

api::Checked<api::Response> effective_credentials(const server::AppState& state, const api::Request& request) {
  auto query = scope_query(request);
  if (!query) return std::unexpected(query.error());
  if (!query->device) return api::refuse(400, "device is required");
  // The lambda bounds the lock: rows and chain are read inside it, and the pairs are worked out
  // and written after it has been released.
  api::Checked<DeviceAccounts> accounts = [&]() -> api::Checked<DeviceAccounts> {
    auto db = api::lock_store(state);
    if (!db) return std::unexpected(db.error());
    return read_device_accounts(**db, *query->device);
  }();
  if (!accounts) return std::unexpected(accounts.error());
  std::string answer;
  pelmo_core::json::Writer w(answer);
  pelmo_core::json::write(w, effective(*accounts));
  return api::Response::json(200, std::move(answer));
}

api::Checked<api::Response> delete_credential(const server::AppState& state, const api::Request& request) {
  auto caller = api::principal(request);
  if (!caller) return std::unexpected(caller.error());
  auto id = credential_path_id(request);
  if (!id) return std::unexpected(id.error());
  auto db = api::lock_store(state);
  if (!db) return std::unexpected(db.error());
  // Read before the delete because the audit entry describes the row, which is gone afterwards.
  // The same lock covers the read, the delete and the entry.
  auto row = stored_credential(**db, *id);
  if (!row) return std::unexpected(row.error());
  if (auto gone = store::execute(**db, "DELETE FROM device_credentials WHERE id = ?1", row->id); !gone) {
    return std::unexpected(api::store_error(gone.error()));
  }
  audit_locked(**db, *caller, "credential.deleted", row_target(*row), row_detail(*row));
  return api::Response::empty(204);
}

api::Checked<api::Response> reveal_credential(const server::AppState& state, const api::Request& request) {
  auto caller = api::principal(request);
  if (!caller) return std::unexpected(caller.error());
  auto id = credential_path_id(request);
  if (!id) return std::unexpected(id.error());
  // Asked before the store is locked, so with a closed vault even an unknown id gets 503 and not
  // 404.
  auto vault = api::vault_or_503(state.access->vault);
  if (!vault) return std::unexpected(vault.error());
  auto db = api::lock_store(state);
  if (!db) return std::unexpected(db.error());
  auto row = stored_credential(**db, *id);
  if (!row) return std::unexpected(row.error());
  // A secret that does not open ends as an internal error ahead of the audit call, so an entry for
  // a revealed password is written only after the unsealing has worked.
  auto secret = (*vault)->unseal(vault::CredentialBinding::for_row(*row), row->secret_enc);
  if (!secret) return std::unexpected(api::ApiError::internal(secret.error()));
  audit_locked(**db, *caller, "credential.revealed", row_target(*row), row_detail(*row));
  return revealed_credential_answer(row->id, row->username, *secret);
}

}  // namespace pelmod::access
