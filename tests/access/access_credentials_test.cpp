// Saved device accounts against the real daemon: written sealed, listed and
// chosen without their secret, revealed once asked, refused in their order,
// and kept shut while the vault is closed or the sealed bytes do not belong.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "accounts.h"
#include "api_calls.h"
#include "daemon_server.h"
#include "log_capture.h"
#include "saved_accounts.h"
#include "temp_dir.h"
#include "vault/binding.h"
#include "vault/vault.h"

namespace {

using nlohmann::json;
using pelmo_test::audit_rows;
using pelmo_test::call;
using pelmo_test::error_body;
using pelmo_test::credential_body;
using pelmo_test::query_count;
using pelmo_test::save_account;

// One fixed text that the tests can look for in audit rows and log lines and compare with what a
// reveal returns.
constexpr std::string_view kCredentialsSecret = "s3cret pass";

// The blob of one row as SQL text (x'..'), to move it elsewhere.
std::string blob_of(pelmo_test::DaemonServer& daemon, std::int64_t id) {
  auto db = daemon.state().store->lock();
  // hex() makes the bytes printable, so two reads can be compared as strings and a result can go
  // straight into another statement.
  auto stmt = (*db)->prepare(fmt::format("SELECT hex(secret_enc) FROM device_credentials WHERE id = {}", id));
  EXPECT_TRUE(stmt);
  EXPECT_TRUE(stmt && stmt->step().value_or(false));
  return stmt ? "x'" + std::string(stmt->row().text(0)) + "'" : "x''";
}

// Writes to the tables past the API, for states its routes would refuse to make. A failed
// assertion leaves only this helper, not the test that called it.
void exec(pelmo_test::DaemonServer& daemon, const std::string& sql) {
  auto db = daemon.state().store->lock();
  ASSERT_TRUE((*db)->execute_batch(sql)) << sql;
}

// An administrator's daemon with accounts, its vault key in a file, one
// device "core-sw" and the log target of audit lines captured.
class Credentials : public ::testing::Test {
 protected:
  // Members are built in the order they are declared: the folder before the key file written into
  // it, the log capture before the daemon starts, and the daemon before the token and the device
  // that are made through it.
  Credentials()
      : log_("pelmod::access"),
        daemon_({.accounts = true, .vault_key_file = pelmo_test::write_vault_key(dir_ / "vault.key", 'a')}),
        admin_(pelmo_test::token_for(daemon_, "ann", "admin")),
        device_(pelmo_test::add_device(daemon_, admin_, "core-sw", "127.0.0.7")) {}

  // Takes the body as raw text, so a test can also send something that is not JSON.
  pelmo_test::HttpAnswer put(std::string_view body) {
    return call(daemon_, "PUT", "/api/admin/credentials", admin_, body);
  }
  // Any status but 200 is recorded as a failure and gives a null value, so the test runs on.
  json get(std::string_view target) {
    auto answer = call(daemon_, "GET", target, admin_);
    EXPECT_EQ(answer.status, 200) << target << " " << answer.body;
    return answer.status == 200 ? json::parse(answer.body) : json{};
  }

  // Nothing the daemon wrote to its audit log or its log holds the secret.
  void expect_secret_kept(std::string_view secret) {
    for (const auto& row : audit_rows(daemon_)) {
      EXPECT_EQ(row.detail.find(secret), std::string::npos) << row.detail;
      EXPECT_EQ(row.target.find(secret), std::string::npos) << row.target;
    }
    for (const auto& line : log_.messages(spdlog::level::info)) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }

  pelmo_test::TempDir dir_;
  pelmo_test::LogCapture log_;
  pelmo_test::DaemonServer daemon_;
  std::string admin_;
  std::uint32_t device_;
};

// Takes one account through creation, a new name, a new password and a reveal. Scope, scope id,
// kind and access stay the same throughout, so the later writes update the first row. The audit
// rows at the end must match these four steps one for one.
TEST_F(Credentials, AWriteCreatesThenUpdatesInPlaceAndRevealGivesTheSecretOnce) {
  auto created = put(credential_body("device", device_, "routeros", "read", " monitor ", kCredentialsSecret));
  ASSERT_EQ(created.status, 200) << created.body;
  auto row = json::parse(created.body);
  // ordered_json keeps the fields as they were sent; plain json would sort them by name and hide a
  // changed order.
  EXPECT_EQ(pelmo_test::keys_of(nlohmann::ordered_json::parse(created.body)),
            (std::vector<std::string>{"id", "scope_kind", "scope_id", "kind", "access", "username", "created_at",
                                      "updated_at", "updated_by"}));
  // Sent as " monitor ": the blanks around a user name are dropped before it is stored.
  EXPECT_EQ(row["username"], "monitor");
  EXPECT_EQ(row["updated_by"], "ann");
  const auto id = row["id"].get<std::int64_t>();
  const std::string sealed = blob_of(daemon_, id);
  EXPECT_EQ(sealed.find("s3cret"), std::string::npos);

  // No password keeps the sealed bytes; the same password again seals anew.
  auto kept = put(credential_body("device", device_, "routeros", "read", "watcher"));
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(json::parse(kept.body)["id"], id);
  EXPECT_EQ(json::parse(kept.body)["username"], "watcher");
  // The stored bytes can stay although the user name changed, because the binding holds scope,
  // kind and access but not the name.
  EXPECT_EQ(blob_of(daemon_, id), sealed);
  ASSERT_EQ(put(credential_body("device", device_, "routeros", "read", "watcher", kCredentialsSecret)).status, 200);
  // Each sealing draws a fresh nonce, so the same password gives other bytes; equal bytes would
  // mean the write left the secret alone.
  EXPECT_NE(blob_of(daemon_, id), sealed);
  EXPECT_EQ(query_count(daemon_, "SELECT COUNT(*) FROM device_credentials"), 1);

  auto shown = call(daemon_, "POST", fmt::format("/api/admin/credentials/{}/reveal", id), admin_);
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_EQ(shown.body, nlohmann::ordered_json({{"id", id}, {"username", "watcher"}, {"secret", kCredentialsSecret}}).dump());
  ASSERT_NE(shown.header("cache-control"), nullptr);
  // The answer carries a password in the clear, and no-store tells browsers and proxies not to
  // keep it.
  EXPECT_EQ(*shown.header("cache-control"), "no-store");

  // The writes record the device with its name, the reveal records the number alone, so the last
  // expected row builds its own target. The closing mark names the token that admin_ signs in
  // with.
  const std::string target = fmt::format("device {} (core-sw)", device_);
  const std::string account = fmt::format("#{} routeros read account, user", id);
  const std::vector<std::vector<std::string>> expected = {
      {"credential.created", target, account + " monitor (API token #1)"},
      {"credential.updated", target, account + " watcher, password kept (API token #1)"},
      {"credential.updated", target, account + " watcher, new password (API token #1)"},
      {"credential.revealed", fmt::format("device {}", device_), account + " watcher (API token #1)"},
  };
  std::vector<std::vector<std::string>> written;
  // Only actions that start with "credential." are read, so records of other actions cannot
  // disturb the comparison.
  for (const auto& r : audit_rows(daemon_, "credential.")) written.push_back({r.action, r.target, r.detail});
  EXPECT_EQ(written, expected);
  expect_secret_kept(kCredentialsSecret);
}

// Several refused bodies have more than one wrong field, so the message tells which check came
// first: the kind before the access, the access before the user name, the user name before the
// password.
TEST_F(Credentials, EveryFieldIsCheckedInItsOrderAndARefusalStoresNothing) {
  // 128 letters of two bytes each make 256 bytes. The limit counts characters, so this name is
  // accepted below and one more letter is refused.
  const std::string wide_name = [] {
    std::string s;
    for (int i = 0; i < 128; ++i) s += "é";
    return s;
  }();
  // The longest password that passes: 512 characters in 1024 bytes. The refused case adds a single
  // letter.
  const std::string wide_secret = [] {
    std::string s;
    for (int i = 0; i < 512; ++i) s += "ß";
    return s;
  }();
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const std::string dev = std::to_string(device_);
  // Keeps the scope id at the fixture's device; cases about a missing device or map call
  // credential_body themselves.
  const auto body = [&](std::string_view scope, std::string_view kind, std::string_view access,
                        std::string_view user, std::string_view secret) {
    return credential_body(scope, device_, kind, access, user, secret);
  };
  // Device 99 is sent without a password, yet the answer is 404: the scope is looked up before a
  // new account is asked for its password. An empty password and a null one both count as none
  // given. Scope, kind and access must match in lower case.
  const Case refused[] = {
      {body("DEVICE", "RouterOS", "FULL", "", "x\n"), 400, "The kind is routeros, web or ssh."},
      {body("DEVICE", "routeros", "FULL", "", "x\n"), 400, "The access is full or read."},
      {body("DEVICE", "routeros", "full", "   ", "x\n"), 400, "A device user name is 1 to 128 characters on one line."},
      {body("device", "routeros", "full", "ad\tmin", "x"), 400,
       "A device user name is 1 to 128 characters on one line."},
      {body("device", "routeros", "full", wide_name + "e", "x"), 400,
       "A device user name is 1 to 128 characters on one line."},
      {body("device", "routeros", "full", "admin", "line\nfeed"), 400,
       "A password is at most 512 characters on one line."},
      {body("device", "routeros", "full", "admin", wide_secret + "s"), 400,
       "A password is at most 512 characters on one line."},
      {body("DEVICE", "routeros", "full", "admin", "x"), 400, "The scope is device or map."},
      {credential_body("device", 99, "ssh", "read", "admin"), 404, "no device 99"},
      {credential_body("map", 42, "ssh", "read", "admin", "x"), 404, "no map 42"},
      {body("device", "web", "full", "admin", ""), 400, "A new account needs its password."},
      {R"({"scope_kind":"device","scope_id":)" + dev +
           R"(,"kind":"web","access":"full","username":"admin","secret":null})",
       400, "A new account needs its password."},
  };
  for (const auto& c : refused) {
    auto answer = put(c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(answer.body, error_body(c.error)) << c.body;
  }
  // Counted after the whole loop, so a row or a record left by any one refusal fails the test.
  EXPECT_EQ(query_count(daemon_, "SELECT COUNT(*) FROM device_credentials"), 0);
  EXPECT_TRUE(audit_rows(daemon_, "credential.").empty());
  // JSON that lacks required fields gives 422, text that is not JSON gives 400.
  EXPECT_EQ(put(R"({"scope_kind":"device"})").status, 422);
  EXPECT_EQ(put("not json").status, 400);

  struct Accepted {
    std::string kind;
    std::string user;
    std::string secret;
    std::string stored;
  };
  // Each case has its own kind, so each write makes a new account and needs a password. The web
  // user stands between an em space, plain blanks and a no-break space, all of which are dropped.
  // A tab is accepted inside a password, though it was refused inside a user name.
  const Accepted accepted[] = {
      {"routeros", wide_name, wide_secret, wide_name},
      {"web", "\u2003 admin \u00a0", "tab\there", "admin"},
      {"ssh", "root", "x", "root"},
  };
  for (const auto& c : accepted) {
    auto answer = put(body("device", c.kind, "full", c.user, c.secret));
    ASSERT_EQ(answer.status, 200) << c.kind << " " << answer.body;
    auto row = json::parse(answer.body);
    EXPECT_EQ(row["username"], c.stored);
    auto shown = call(daemon_, "POST", fmt::format("/api/admin/credentials/{}/reveal", row["id"].get<std::int64_t>()),
                      admin_);
    // Revealing is the round trip through seal and unseal: the two-byte letters and the tab must
    // come back unchanged.
    EXPECT_EQ(json::parse(shown.body)["secret"], c.secret) << c.kind;
  }
}

// The accounts are saved out of order, each with a one-letter user name, so the order of a whole
// list can be read as one short string.
TEST_F(Credentials, ListsNeverCarryASecretAndFollowTheStoreOrder) {
  const auto map = pelmo_test::add_map(daemon_, admin_, "site");
  const auto other = pelmo_test::add_device(daemon_, admin_, "edge", "127.0.0.8");
  save_account(daemon_, admin_, "map", map, "routeros", "full", "m", kCredentialsSecret);
  save_account(daemon_, admin_, "device", other, "web", "read", "b", kCredentialsSecret);
  save_account(daemon_, admin_, "device", device_, "web", "full", "c", kCredentialsSecret);
  save_account(daemon_, admin_, "device", device_, "ssh", "full", "d", kCredentialsSecret);
  save_account(daemon_, admin_, "device", device_, "routeros", "read", "e", kCredentialsSecret);

  const auto users_of = [](const json& rows) {
    std::string out;
    for (const auto& row : rows) out += row["username"].get<std::string>();
    return out;
  };
  struct Case {
    std::string query;
    std::string users;
  };
  // Rows sort by scope kind, scope id and then kind by its letters: the first device gives e
  // (routeros), d (ssh) and c (web), the second device b, the map m. When both filters are given
  // the device decides and the map's account stays out. An unknown device gives an empty list, not
  // an error.
  const Case cases[] = {
      {"", "edcbm"},
      {fmt::format("?device={}&map={}", device_, map), "edc"},
      {fmt::format("?map={}", map), "m"},
      {"?device=77", ""},
  };
  for (const auto& c : cases) {
    auto answer = call(daemon_, "GET", "/api/admin/credentials" + c.query, admin_);
    ASSERT_EQ(answer.status, 200) << c.query;
    EXPECT_EQ(users_of(json::parse(answer.body)), c.users) << c.query;
    // The word may not occur even as a field name, so a null or empty secret field would fail here
    // too.
    EXPECT_EQ(answer.body.find("secret"), std::string::npos);
  }
  EXPECT_EQ(call(daemon_, "GET", "/api/admin/credentials?device=x", admin_).status, 400);
  EXPECT_TRUE(audit_rows(daemon_, "credential.revealed").empty());
}

// Device 1 stands on map A, a group that region B holds through its door; map
// C holds nothing.
TEST_F(Credentials, TheEffectiveAccountIsTheDevicesOwnThenTheNearestMapsOne) {
  const auto a = pelmo_test::add_map(daemon_, admin_, "A", 1000);
  const auto b = pelmo_test::add_map(daemon_, admin_, "B");
  const auto c = pelmo_test::add_map(daemon_, admin_, "C");
  pelmo_test::place_device(daemon_, admin_, a, device_);
  pelmo_test::place_submap(daemon_, admin_, b, a);
  const auto on_b = save_account(daemon_, admin_, "map", b, "routeros", "full", "b", kCredentialsSecret);
  // Map C's account takes a slot that no other account fills. If it were applied by mistake it
  // would show in row 3 instead of being hidden behind a nearer one.
  save_account(daemon_, admin_, "map", c, "web", "read", "c", kCredentialsSecret);

  // Asks the daemon again on each call, because the test adds nearer accounts between the calls.
  const auto effective = [&] { return get(fmt::format("/api/admin/credentials/effective?device={}", device_)); };
  // A slot without an account has a null credential, shown here as "-".
  const auto user_at = [](const json& rows, std::size_t at) {
    return rows[at]["credential"].is_null() ? std::string("-") : rows[at]["credential"]["username"].get<std::string>();
  };
  // Compared as raw text, because parsing into json would lose the order of the fields.
  auto raw = call(daemon_, "GET", fmt::format("/api/admin/credentials/effective?device={}", device_), admin_);
  EXPECT_TRUE(raw.body.starts_with(R"([{"kind":"routeros","access":"full","credential":{"id":)")) << raw.body;
  auto rows = json::parse(raw.body);
  // Three kinds with two accesses each make six rows, and a row is there even when no account
  // applies to it.
  ASSERT_EQ(rows.size(), 6u);
  const std::vector<std::pair<std::string, std::string>> order = {{"routeros", "full"}, {"routeros", "read"},
                                                                  {"web", "full"},      {"web", "read"},
                                                                  {"ssh", "full"},      {"ssh", "read"}};
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(rows[i]["kind"], order[i].first);
    EXPECT_EQ(rows[i]["access"], order[i].second);
    EXPECT_EQ(rows[i].size(), 3u);
  }
  EXPECT_EQ(user_at(rows, 0), "b");  // through the group door
  EXPECT_EQ(user_at(rows, 3), "-");  // map C does not hold the device

  // Map A holds the device directly and B only through A, so A's account takes over from B's. The
  // device's own account then goes before both.
  save_account(daemon_, admin_, "map", a, "routeros", "full", "a", kCredentialsSecret);
  EXPECT_EQ(user_at(effective(), 0), "a");
  save_account(daemon_, admin_, "device", device_, "routeros", "full", "own", kCredentialsSecret);
  EXPECT_EQ(user_at(effective(), 0), "own");

  // A deleted map's account stays listed, applies to nothing and can go.
  ASSERT_EQ(call(daemon_, "DELETE", fmt::format("/api/maps/{}", b), admin_).status, 204);
  EXPECT_EQ(get(fmt::format("/api/admin/credentials?map={}", b)).size(), 1u);
  ASSERT_EQ(call(daemon_, "DELETE", fmt::format("/api/admin/credentials/{}", on_b), admin_).status, 204);
  EXPECT_TRUE(get(fmt::format("/api/admin/credentials?map={}", b)).empty());
  // One record for two deletions: removing the map wrote none for its account, only the account's
  // own removal did.
  auto gone = audit_rows(daemon_, "credential.deleted");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].target, fmt::format("map {}", b));
  EXPECT_EQ(gone[0].detail, fmt::format("#{} routeros full account, user b (API token #1)", on_b));

  // A map cannot stand in for the device, so the second query is refused with the same message as
  // the empty one.
  for (const auto* query : {"", "?map=1"}) {
    auto refused = call(daemon_, "GET", std::string("/api/admin/credentials/effective") + query, admin_);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, error_body("device is required"));
  }
  // An unknown device is no error here: the six rows come back, each with a null credential.
  auto unknown = get("/api/admin/credentials/effective?device=4000");
  ASSERT_EQ(unknown.size(), 6u);
  for (const auto& row : unknown) EXPECT_TRUE(row["credential"].is_null());
}

TEST_F(Credentials, UnknownIdsAreRefusedBeforeTheStoreFails) {
  struct Case {
    std::string id;
    int status;
    std::string body;
  };
  // A plus sign is read and dropped, so "+99" is reported as 99. The last two ids are above
  // 9223372036854775807, the largest id an SQLite row can have, and are still answered as unknown,
  // not as malformed.
  const Case cases[] = {
      {"99", 404, error_body("no credential 99")},
      {"-3", 404, error_body("no credential -3")},
      {"+99", 404, error_body("no credential 99")},
      {"9223372036854775808", 404, error_body("no credential 9223372036854775808")},
      {"18446744073709551615", 404, error_body("no credential 18446744073709551615")},
  };
  for (const auto& c : cases) {
    for (const auto* suffix : {"", "/reveal"}) {
      // The suffix also picks the method: a reveal is a POST, a removal a DELETE on the bare path.
      // Both must refuse an id in the same words.
      const bool reveal = *suffix != '\0';
      auto answer = call(daemon_, reveal ? "POST" : "DELETE",
                         fmt::format("/api/admin/credentials/{}{}", c.id, suffix), admin_);
      EXPECT_EQ(answer.status, c.status) << c.id << suffix;
      EXPECT_EQ(answer.body, c.body) << c.id << suffix;
    }
  }
  // One more than the largest unsigned 64-bit number no longer reads as an id, so like the word
  // "one" it is a bad request and not a missing account.
  EXPECT_EQ(call(daemon_, "DELETE", "/api/admin/credentials/18446744073709551616", admin_).status, 400);
  EXPECT_EQ(call(daemon_, "DELETE", "/api/admin/credentials/one", admin_).status, 400);
  EXPECT_TRUE(audit_rows(daemon_, "credential.").empty());
}

// Sealed bytes open only under the key and the row they were sealed for.
TEST_F(Credentials, ASecretSealedForAnotherKeyOrRowDoesNotOpen) {
  const auto full = save_account(daemon_, admin_, "device", device_, "routeros", "full", "admin", kCredentialsSecret);
  // Differs from the first account only in its access, so the bytes moved below fail on a single
  // word of the binding.
  const auto read = save_account(daemon_, admin_, "device", device_, "routeros", "read", "monitor", "other");

  std::array<std::uint8_t, pelmod::vault::kKeyBytes> other_key{};
  other_key.fill(0xbb);
  auto other = pelmod::vault::Vault::from_key(other_key, "test");
  // The binding is the right one for the row, so only the key is wrong. unseal compares the key
  // ids before it decrypts, which is why the error can name both.
  auto foreign = other.seal(pelmod::vault::CredentialBinding::for_input("device", device_, "routeros", "full"), kCredentialsSecret);
  ASSERT_TRUE(foreign);
  std::string hex;
  // Two digits for each byte, zero-padded, since an SQL blob literal needs an even number of them;
  // byte 5 becomes 05.
  for (std::uint8_t byte : *foreign) hex += fmt::format("{:02X}", byte);
  exec(daemon_, fmt::format("UPDATE device_credentials SET secret_enc = x'{}' WHERE id = {}", hex, full));
  // These bytes were sealed with the daemon's own key, so the key id matches. Their binding ends
  // in "read" while the row they land in gives "full", and the tag check fails.
  const std::string moved = fmt::format("UPDATE device_credentials SET secret_enc = (SELECT secret_enc FROM "
                                        "device_credentials WHERE id = {}) WHERE id = {}",
                                        read, full);

  auto swapped = call(daemon_, "POST", fmt::format("/api/admin/credentials/{}/reveal", full), admin_);
  EXPECT_EQ(swapped.status, 500);
  EXPECT_EQ(swapped.body,
            error_body(fmt::format("the stored secret was sealed with another vault key (id {}, this key is {})",
                                 other.key_id_text(), daemon_.state().access->vault->key_id_text())));
  // Run only after the first reveal, because it overwrites the foreign bytes in the same row.
  exec(daemon_, moved);
  auto copied = call(daemon_, "POST", fmt::format("/api/admin/credentials/{}/reveal", full), admin_);
  EXPECT_EQ(copied.status, 500);
  EXPECT_EQ(copied.body, error_body("the stored secret does not open with this key and record"));
  // Two failed reveals leave no record; a reveal goes into the audit log only once the secret has
  // opened.
  EXPECT_TRUE(audit_rows(daemon_, "credential.revealed").empty());
}

// Without a key source the vault stays closed: nothing can be written, nothing
// revealed, but accounts can still be listed and deleted.
TEST(CredentialsWithTheVaultClosed, WritesAndRevealsAreRefusedFirst) {
  // A test run may inherit this variable from a service manager, and a key in the folder it names
  // could open the vault. The assertion below stops the test if a key was found all the same.
  unsetenv("CREDENTIALS_DIRECTORY");
  pelmo_test::DaemonServer daemon({.accounts = true});
  ASSERT_FALSE(daemon.state().access->vault);
  const auto admin = pelmo_test::token_for(daemon, "ann", "admin");
  const auto device = pelmo_test::add_device(daemon, admin, "core-sw", "127.0.0.7");
  // Put straight into the table, since the API takes no account while the vault is closed. The one
  // byte x'01' is too short to be a sealed secret, which does not matter because nothing here gets
  // as far as opening it.
  exec(daemon, fmt::format("INSERT INTO device_credentials (scope_kind, scope_id, kind, access, username, secret_enc, "
                           "created_at, updated_at) VALUES ('device', {}, 'routeros', 'full', 'admin', x'01', 1, 1)",
                           device));
  const std::string problem = error_body(
      "The vault has no key. On the server, deploy/install.sh creates /etc/pelmo/vault.key and the unit passes it in.");
  // The second body is wrong in each field and names a device that does not exist, yet it gets the
  // same answer as the good one: the closed vault is noticed before the fields are checked.
  for (const auto& body : {credential_body("device", device, "routeros", "full", "renamed"),
                           credential_body("DEVICE", 99, "RouterOS", "x", "", "a\nb")}) {
    auto answer = call(daemon, "PUT", "/api/admin/credentials", admin, body);
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.body, problem);
  }
  // Broken JSON still gives 400, so the body is parsed before the vault is looked at.
  EXPECT_EQ(call(daemon, "PUT", "/api/admin/credentials", admin, "{").status, 400);
  // Account 1 exists and 99 does not. Both give 503, so a closed vault is reported before the
  // account is looked up.
  for (const auto* id : {"1", "99"}) {
    auto answer = call(daemon, "POST", fmt::format("/api/admin/credentials/{}/reveal", id), admin);
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.body, error_body("The vault is closed."));
  }
  auto listed = call(daemon, "GET", "/api/admin/credentials", admin);
  EXPECT_EQ(json::parse(listed.body)[0]["username"], "admin");
  // Removing an account does not open its secret, so it needs no key.
  EXPECT_EQ(call(daemon, "DELETE", "/api/admin/credentials/1", admin).status, 204);
  EXPECT_EQ(query_count(daemon, "SELECT COUNT(*) FROM device_credentials"), 0);
}

}  // namespace
