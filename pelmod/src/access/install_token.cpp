#include "access/install_token.h"

#include <optional>
#include <string>

#include "auth/tokens.h"
#include "base/log.h"
#include "store/credentials_audit.h"
#include "store/events_settings.h"
#include "store/tokens.h"
#include "store/users_sessions.h"
#include "base/text.h"
#include "base/wipe.h"

namespace pelmod::auth {
namespace {

namespace store = pelmo_core::store;

constexpr std::string_view kSetting = "api_token";
constexpr std::string_view kTokenName = "install token (from 0.2)";
constexpr std::string_view kActor = "migration";

spdlog::logger& logger() { return pelmo_core::log::get("pelmod::auth"); }

// The first account whose role is exactly "admin", in user-name order; a new
// password-less "admin" when there is none.
store::StoreResult<store::User> owner(store::Connection& connection) {
  auto users = store::auth::list_users(connection);
  if (!users) return std::unexpected(users.error());
  for (store::User& user : *users) {
    if (user.role == "admin") return std::move(user);
  }
  return store::auth::insert_user(connection, "admin", "admin", std::nullopt);
}

// Deletes the setting so that its text is gone from the files too: with
// secure_delete (left on: it suits a store of credentials, and is the
// library's default here) the freed cell is overwritten with zeros, and a
// checkpoint that truncates the write-ahead log removes the older page images
// that held it.
store::StoreResult<void> erase_setting(store::Connection& connection) {
  if (auto on = connection.execute_batch("PRAGMA secure_delete = ON;"); !on) return std::unexpected(on.error());
  if (auto gone = store::delete_setting(connection, kSetting); !gone) return std::unexpected(gone.error());
  auto checkpoint = connection.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!checkpoint) return std::unexpected(checkpoint.error());
  auto row = checkpoint->step();
  if (!row) return std::unexpected(row.error());
  bool blocked = *row && checkpoint->row().integer(0) != 0;
  if (auto rest = checkpoint->execute(); !rest) return std::unexpected(rest.error());
  if (blocked) logger().warn("the write-ahead log could not be emptied: the old install token may remain in it");
  return {};
}

}  // namespace

store::StoreResult<bool> migrate_install_token(store::Connection& connection) {
  auto setting = store::get_setting(connection, kSetting);
  if (!setting) return std::unexpected(setting.error());
  if (!*setting) return false;

  auto admin = owner(connection);
  if (!admin) return std::unexpected(admin.error());

  // The setting holds a bearer text in the clear: wiped once read.
  const pelmo_core::SecretText text(std::move(**setting));
  const std::string_view token = pelmo_core::text::trim(text.view());
  if (token.empty()) {
    // Nothing to keep: the setting goes, and no record speaks of a token that never was.
    if (auto gone = erase_setting(connection); !gone) return std::unexpected(gone.error());
    logger().info("removed an empty install token setting");
    return true;
  }

  const std::string digest = token_digest(token);
  auto existing = store::auth::find_api_token(connection, digest);
  if (!existing) return std::unexpected(existing.error());
  if (!*existing) {
    auto made = store::auth::insert_api_token(connection, admin->id, kTokenName, digest, token_prefix(token), kActor);
    if (!made) return std::unexpected(made.error());
  }
  if (auto gone = erase_setting(connection); !gone) return std::unexpected(gone.error());
  auto recorded = store::auth::append_audit(connection, kActor, std::nullopt, "token.migrated", "user " + admin->username,
                                            "the install token became an API token of this account", "");
  if (!recorded) return std::unexpected(recorded.error());
  logger().info("the install token is now an API token of {} (role admin); it is no longer stored in the clear",
                admin->username);
  return true;
}

}  // namespace pelmod::auth
