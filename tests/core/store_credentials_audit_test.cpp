/*
 * Checks how device credentials and audit entries are written to the database and read back. A
 * credential is found by scope kind, scope id, kind and access together; saving under the same
 * four values updates its row, and other values make a new one. Audit entries are appended and
 * then listed newest first, in pages that continue below a given id. Each test opens its own
 * StoreDb, so row counts and the ids 1 to 6 in the paging test start from an empty table.
 */
#include <gtest/gtest.h>

#include "base/unix_time.h"
#include "store/credentials_audit.h"
#include "store_db.h"

namespace store = pelmo_core::store;
namespace auth = pelmo_core::store::auth;
using pelmo_test::ok;
using pelmo_test::StoreDb;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Reducing a list to its ids lets one comparison check both which rows came back and in what
// order.
std::vector<std::int64_t> ids_of(const std::vector<store::DeviceCredential>& credentials) {
  std::vector<std::int64_t> ids;
  for (const auto& c : credentials) ids.push_back(c.id);
  return ids;
}

std::vector<std::int64_t> ids_of(const std::vector<store::AuditEntry>& entries) {
  std::vector<std::int64_t> ids;
  for (const auto& e : entries) ids.push_back(e.id);
  return ids;
}

}  // namespace

// A missing secret (nullopt) is refused when no row exists yet, and the refusal must leave the
// table empty.
TEST(StoreCredentials, ANewCredentialNeedsASecret) {
  StoreDb store;
  auto& db = store.db();
  auto refused = auth::save_device_credential(db, "device", 1, "winbox", "admin", "root", std::nullopt, "alice");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "database: Invalid parameter name: a new credential needs a secret");
  EXPECT_EQ(store.integer_of("SELECT COUNT(*) FROM device_credentials"), 0);

  // The clock is read before the save, giving a lower bound for created_at. Equality is allowed
  // because both readings may fall on the same clock value.
  const store::Time before = pelmo_core::unix_now();
  auto saved = ok(auth::save_device_credential(db, "device", 1, "winbox", "admin", "root", Bytes{1, 2, 3}, "alice"));
  EXPECT_EQ(saved.scope_kind, "device");
  EXPECT_EQ(saved.scope_id, 1u);
  EXPECT_EQ(saved.kind, "winbox");
  EXPECT_EQ(saved.access, "admin");
  EXPECT_EQ(saved.username, "root");
  EXPECT_EQ(saved.secret_enc, (Bytes{1, 2, 3}));
  EXPECT_GE(saved.created_at, before);
  EXPECT_EQ(saved.created_at, saved.updated_at);
  EXPECT_EQ(saved.updated_by, "alice");
  EXPECT_EQ(ok(auth::get_device_credential(db, saved.id)), saved);
}

// On an existing row nullopt means "keep the stored secret", so a user name can change without the
// secret being supplied again. The id and created_at survive an update; updated_at and updated_by
// do not.
TEST(StoreCredentials, SavingAgainUpdatesInPlace) {
  StoreDb store;
  auto& db = store.db();
  auto first = ok(auth::save_device_credential(db, "map", 4, "ssh", "read", "a", Bytes{9}, "alice"));
  // Both times are moved far into the past, so the next save gives a visibly later updated_at
  // without a wait, and a created_at that was rewritten would show.
  store.exec("UPDATE device_credentials SET created_at = 10, updated_at = 10;");

  auto renamed = ok(auth::save_device_credential(db, "map", 4, "ssh", "read", "b", std::nullopt, "bob"));
  EXPECT_EQ(renamed.id, first.id);
  EXPECT_EQ(renamed.username, "b");
  EXPECT_EQ(renamed.secret_enc, (Bytes{9}));
  EXPECT_EQ(renamed.created_at, 10);
  EXPECT_GT(renamed.updated_at, 10);
  EXPECT_EQ(renamed.updated_by, "bob");

  // Empty bytes are a secret that was given, unlike nullopt, so they replace the stored 9.
  auto resealed = ok(auth::save_device_credential(db, "map", 4, "ssh", "read", "b", Bytes{}, "carol"));
  EXPECT_EQ(resealed.id, first.id);
  EXPECT_EQ(resealed.secret_enc, Bytes{});
  EXPECT_EQ(store.integer_of("SELECT COUNT(*) FROM device_credentials"), 1);
}

// "device" and "Device" are two scopes with a row each, and "DEVICE" finds neither. A lookup that
// finds nothing succeeds with nullopt instead of failing.
TEST(StoreCredentials, ScopesCompareByteForByte) {
  StoreDb store;
  auto& db = store.db();
  auto lower = ok(auth::save_device_credential(db, "device", 1, "winbox", "admin", "x", Bytes{1}, "a"));
  auto upper = ok(auth::save_device_credential(db, "Device", 1, "winbox", "admin", "y", Bytes{2}, "a"));
  EXPECT_NE(lower.id, upper.id);
  EXPECT_EQ(ok(auth::find_device_credential(db, "device", 1, "winbox", "admin")), lower);
  EXPECT_EQ(ok(auth::find_device_credential(db, "DEVICE", 1, "winbox", "admin")), std::nullopt);
  EXPECT_EQ(ok(auth::find_device_credential(db, "device", 1, "winbox", "read")), std::nullopt);
  EXPECT_EQ(ok(auth::get_device_credential(db, 999)), std::nullopt);
}

// Rows sort by scope kind, scope id, kind and access. They are saved in another order, so a
// listing by id would fail.
TEST(StoreCredentials, ListingFiltersAndOrders) {
  StoreDb store;
  auto& db = store.db();
  const auto save = [&](const char* scope_kind, store::Id32 scope_id, const char* kind, const char* access) {
    return ok(auth::save_device_credential(db, scope_kind, scope_id, kind, access, "u", Bytes{1}, "a")).id;
  };
  const auto d2_ssh = save("device", 2, "ssh", "admin");
  const auto d1_winbox_read = save("device", 1, "winbox", "read");
  const auto m1 = save("map", 1, "winbox", "admin");
  const auto d1_winbox_admin = save("device", 1, "winbox", "admin");
  const auto d1_ssh = save("device", 1, "ssh", "admin");
  struct Case {
    std::optional<std::string_view> scope_kind;
    std::optional<store::Id32> scope_id;
    std::vector<std::int64_t> ids;
  };
  // The two filters work independently: scope id 1 alone returns rows of device 1 and of map 1,
  // and both together return what matches both.
  const Case cases[] = {
      {std::nullopt, std::nullopt, {d1_ssh, d1_winbox_admin, d1_winbox_read, d2_ssh, m1}},
      {"device", std::nullopt, {d1_ssh, d1_winbox_admin, d1_winbox_read, d2_ssh}},
      {std::nullopt, 1, {d1_ssh, d1_winbox_admin, d1_winbox_read, m1}},
      {"map", 1, {m1}},
      {"map", 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scope_kind.value_or("-")) + " " + std::to_string(c.scope_id.value_or(0)));
    EXPECT_EQ(ids_of(ok(auth::list_device_credentials(db, c.scope_kind, c.scope_id))), c.ids);
  }
}

TEST(StoreAudit, EntriesAppendAndReadBackWithAnAbsentActorId) {
  StoreDb store;
  auto& db = store.db();
  const store::Time before = pelmo_core::unix_now();
  auto first = ok(auth::append_audit(db, "migration", std::nullopt, "token.migrated", "token 1", "", ""));
  auto second = ok(auth::append_audit(db, "alice", 3, "user.create", "bob", "role viewer", "127.0.0.1"));
  EXPECT_GT(second, first);
  auto entries = ok(auth::list_audit(db, std::nullopt, std::nullopt, 10));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, second);
  EXPECT_EQ(entries[0].actor_id, 3u);
  EXPECT_EQ(entries[0].ip, "127.0.0.1");
  EXPECT_EQ(entries[1].actor, "migration");
  EXPECT_EQ(entries[1].actor_id, std::nullopt);
  EXPECT_GE(entries[1].at, before);
  // The column type is asked of the database itself, to prove that an absent actor is stored as a
  // null and not as a number such as 0.
  EXPECT_EQ(store.text_of("SELECT typeof(actor_id) FROM audit_log WHERE id = " + std::to_string(first)), "null");
}

// The before id is exclusive: 5 with a limit of 2 gives 4 and 3, and passing 3 next would continue
// without a repeat or a gap. The prefix ignores letter case, unlike the credential scopes, and is
// applied before the limit counts rows.
TEST(StoreAudit, PagesBackwardsWithAnActionPrefix) {
  StoreDb store;
  auto& db = store.db();
  // The entries get ids 1 to 6 in this order. "user_x" and "userXcreate" differ where the
  // underscore stands, so a prefix read as a pattern would return 5 as well as 4.
  for (const char* action : {"user.create", "token.issue", "user.delete", "user_x", "userXcreate", "token.revoke"}) {
    ok(auth::append_audit(db, "a", std::nullopt, action, "", "", ""));
  }
  struct Case {
    std::optional<std::int64_t> before;
    std::optional<std::string_view> prefix;
    std::uint32_t limit;
    std::vector<std::int64_t> ids;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 100, {6, 5, 4, 3, 2, 1}},
      {std::nullopt, std::nullopt, 2, {6, 5}},
      {5, std::nullopt, 2, {4, 3}},
      {1, std::nullopt, 100, {}},
      {std::nullopt, std::nullopt, 0, {}},
      {std::nullopt, "user.", 100, {3, 1}},
      {std::nullopt, "USER.", 100, {3, 1}},
      {std::nullopt, "user_", 100, {4}},  // "_" and "%" stand for themselves, not for any character
      {std::nullopt, "token", 100, {6, 2}},
      {std::nullopt, "%create", 100, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prefix.value_or("-")) + " before " + std::to_string(c.before.value_or(0)));
    EXPECT_EQ(ids_of(ok(auth::list_audit(db, c.before, c.prefix, c.limit))), c.ids);
  }
}
