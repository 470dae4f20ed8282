#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "store/records.h"
#include "store/sqlite.h"

namespace pelmo_core::store::auth {

// Saved device accounts (one per scope kind, scope id, kind and access; the
// secret arrives sealed and leaves sealed) and the append-only audit log.
// Texts are compared byte for byte. Every function takes the connection while
// the caller holds the store mutex.

StoreResult<std::optional<DeviceCredential>> get_device_credential(Connection& connection, std::int64_t id);
StoreResult<std::optional<DeviceCredential>> find_device_credential(Connection& connection,
                                                                   std::string_view scope_kind, Id32 scope_id,
                                                                   std::string_view kind, std::string_view access);
// Each absent filter matches every row; ordered by scope kind, scope id, kind, access.
StoreResult<std::vector<DeviceCredential>> list_device_credentials(Connection& connection,
                                                                   std::optional<std::string_view> scope_kind,
                                                                   std::optional<Id32> scope_id);
// Updates the combination's credential in place (keeping its secret when
// `secret_enc` is absent, and its id and creation time) or inserts a new one,
// which needs a secret. The saved row as read back.
StoreResult<DeviceCredential> save_device_credential(Connection& connection, std::string_view scope_kind,
                                                     Id32 scope_id, std::string_view kind, std::string_view access,
                                                     std::string_view username,
                                                     const std::optional<std::vector<std::uint8_t>>& secret_enc,
                                                     std::string_view updated_by);

// Appends an entry stamped now; its id.
StoreResult<std::int64_t> append_audit(Connection& connection, std::string_view actor, std::optional<Id32> actor_id,
                                       std::string_view action, std::string_view target, std::string_view detail,
                                       std::string_view ip);
// At most `limit` entries with ids below `before`, newest first; with
// `action_prefix`, only actions that begin with it (ASCII case ignored; every
// character of the prefix, "%" and "_" too, stands for itself).
StoreResult<std::vector<AuditEntry>> list_audit(Connection& connection, std::optional<std::int64_t> before,
                                                std::optional<std::string_view> action_prefix, std::uint32_t limit);

}  // namespace pelmo_core::store::auth
