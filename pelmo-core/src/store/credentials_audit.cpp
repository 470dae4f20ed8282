/*
 * Reads and writes saved device credentials and the audit log. Saving a credential looks it up by
 * scope kind, scope id, kind and access, then updates or inserts, and reads the row back by id so
 * that the caller gets what the table holds. Those steps are separate statements with no
 * transaction here, so the caller's mutex has to cover the whole call. Audit entries are only
 * appended and listed, newest first.
 */
#include "store/credentials_audit.h"

#include <string>

#include <fmt/core.h>

#include "base/unix_time.h"
#include "store/query.h"
#include "store/readers.h"

namespace pelmo_core::store::auth {

namespace {

// A re-read right after a write under the caller's store mutex always finds the row.
StoreResult<DeviceCredential> reread(Connection& connection, std::int64_t id) {
  // The lookup answers an optional row while saving promises a credential, so required_row removes
  // the optional layer.
  return required_row(get_device_credential(connection, id));
}

}  // namespace

StoreResult<std::optional<DeviceCredential>> get_device_credential(Connection& connection, std::int64_t id) {
  // Only the column list is formatted into the SQL, and its order has to suit
  // read_device_credential; the id is bound as a parameter.
  return query_first(connection,
                     fmt::format("SELECT {} FROM device_credentials WHERE id = ?1", kDeviceCredentialColumns),
                     read_device_credential, id);
}

StoreResult<std::optional<DeviceCredential>> find_device_credential(Connection& connection,
                                                                   std::string_view scope_kind, Id32 scope_id,
                                                                   std::string_view kind, std::string_view access) {
  return query_first(connection,
                     fmt::format("SELECT {} FROM device_credentials WHERE scope_kind = ?1 AND scope_id = ?2 AND kind = "
                                 "?3 AND access = ?4",
                                 kDeviceCredentialColumns),
                     read_device_credential, scope_kind, scope_id, kind, access);
}

StoreResult<std::vector<DeviceCredential>> list_device_credentials(Connection& connection,
                                                                   std::optional<std::string_view> scope_kind,
                                                                   std::optional<Id32> scope_id) {
  // An absent filter arrives as NULL and switches its own condition off. A scope id without a
  // scope kind therefore matches that number in every kind of scope.
  return query_list(connection,
                    fmt::format("SELECT {} FROM device_credentials WHERE (?1 IS NULL OR scope_kind = ?1) AND (?2 IS "
                                "NULL OR scope_id = ?2) ORDER BY scope_kind, scope_id, kind, access",
                                kDeviceCredentialColumns),
                    read_device_credential, scope_kind, scope_id);
}

StoreResult<DeviceCredential> save_device_credential(Connection& connection, std::string_view scope_kind,
                                                     Id32 scope_id, std::string_view kind, std::string_view access,
                                                     std::string_view username,
                                                     const std::optional<std::vector<std::uint8_t>>& secret_enc,
                                                     std::string_view updated_by) {
  // Taken once, so a new row gets the same creation and update time.
  const Time now = unix_now();
  auto existing = find_device_credential(connection, scope_kind, scope_id, kind, access);
  if (!existing) return std::unexpected(existing.error());
  // The outer result tells whether the query worked, the inner optional whether a row was found;
  // both have to be tested before the id is read.
  if (*existing) {
    const std::int64_t id = (*existing)->id;
    // COALESCE keeps the stored secret when none is given, but the username is replaced in either
    // case. created_at is left out of the SET list, so it survives.
    auto updated = execute(connection,
                           "UPDATE device_credentials SET username = ?1, secret_enc = COALESCE(?2, secret_enc), "
                           "updated_at = ?3, updated_by = ?4 WHERE id = ?5",
                           username, secret_enc, now, updated_by, id);
    if (!updated) return std::unexpected(updated.error());
    return reread(connection, id);
  }
  // A new row has no stored secret to fall back on, so this is refused before anything is written.
  if (!secret_enc) {
    return std::unexpected(StoreError::sqlite("Invalid parameter name: a new credential needs a secret"));
  }
  // Eight values fill nine columns because ?7 serves both created_at and updated_at. A value added
  // in the middle shifts the numbers after it.
  auto id = insert_row(connection,
                       "INSERT INTO device_credentials (scope_kind, scope_id, kind, access, username, secret_enc, "
                       "created_at, updated_at, updated_by) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7, ?8)",
                       scope_kind, scope_id, kind, access, username, *secret_enc, now, updated_by);
  if (!id) return std::unexpected(id.error());
  return reread(connection, *id);
}

StoreResult<std::int64_t> append_audit(Connection& connection, std::string_view actor, std::optional<Id32> actor_id,
                                       std::string_view action, std::string_view target, std::string_view detail,
                                       std::string_view ip) {
  // The time has whole seconds, so several entries can share one; list_audit sorts and pages by id
  // instead.
  return insert_row(connection,
                    "INSERT INTO audit_log (at, actor, actor_id, action, target, detail, ip) VALUES (?1, ?2, ?3, ?4, "
                    "?5, ?6, ?7)",
                    unix_now(), actor, actor_id, action, target, detail, ip);
}

StoreResult<std::vector<AuditEntry>> list_audit(Connection& connection, std::optional<std::int64_t> before,
                                                std::optional<std::string_view> action_prefix, std::uint32_t limit) {
  // The prefix is matched literally: its own "%", "_" and "\" are escaped for LIKE.
  std::optional<std::string> pattern;
  if (action_prefix) {
    pattern.emplace();
    for (char c : *action_prefix) {
      // The prefix map_ becomes map\_ and, with the % added in the SQL, matches map_edit but not
      // mapXedit. The backslash is escaped too, or it would act as the escape character itself.
      if (c == '%' || c == '_' || c == '\\') pattern->push_back('\\');
      pattern->push_back(c);
    }
  }
  // The id bound is strict, so passing the last id of one page as before starts the next page
  // without repeating that entry.
  return query_list(connection,
                    fmt::format("SELECT {} FROM audit_log WHERE (?1 IS NULL OR id < ?1) AND (?2 IS NULL OR action "
                                "LIKE ?2 || '%' ESCAPE '\\') ORDER BY id DESC LIMIT ?3",
                                kAuditColumns),
                    read_audit_entry, before, pattern, limit);
}

}  // namespace pelmo_core::store::auth
