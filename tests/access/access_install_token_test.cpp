// The install-token migration: an old database's install token, kept in the
// clear in the settings, becomes an administrator's API token once, on a
// store and through the daemon fixture; and the start's warning when
// passwords would cross the network in plain HTTP.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "access/install_token.h"
#include "accounts.h"
#include "auth/tokens.h"
#include "child_process.h"
#include "free_port.h"
#include "loopback.h"
#include "log_capture.h"
#include "netns.h"
#include "raw_client.h"
#include "store/events_settings.h"
#include "store/open.h"
#include "store/tokens.h"
#include "store/users_sessions.h"
#include "store_db.h"
#include "temp_dir.h"

namespace {

using pelmo_core::net::SocketAddr;
using pelmo_test::loopback;
namespace store = pelmo_core::store;

// Three characters of `pt_` and 64 hex digits. The tests cut it by position: `substr(3)` gives the
// bare digits, and `substr(9)` drops `pt_001122`, the part that is kept for display.
constexpr std::string_view kInstall = "pt_00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

class Migration : public ::testing::Test {
 protected:
  // Captures at info level, because the message that names the token's new owner is logged as
  // info.
  Migration() : log_("pelmod::auth", spdlog::level::info) {}

  // An ASSERT in this helper or the next leaves just the helper, so the test body goes on after a
  // failed insert, with the failure recorded.
  void put(std::string_view value) { ASSERT_TRUE(store::put_setting(db_.db(), "api_token", value)); }
  void user(std::string_view name, std::string_view role) {
    ASSERT_TRUE(store::auth::insert_user(db_.db(), name, role, std::nullopt));
  }
  // True means the setting was dealt with and removed, even when it was blank; false means there
  // was nothing to migrate. An error is recorded as a test failure and also returned as false.
  // EXPECT is used because gtest's ASSERT macros need a function that returns void.
  bool migrate() {
    auto done = pelmod::auth::migrate_install_token(db_.db());
    EXPECT_TRUE(done) << (done ? "" : done.error().to_error().to_string());
    return done.value_or(false);
  }
  std::int64_t count(std::string_view sql) { return db_.integer_of(sql); }

  pelmo_test::StoreDb db_;
  pelmo_test::LogCapture log_;
};

// No administrator exists here either, so this also shows that the fallback account is made for a
// token and not merely because an administrator is missing.
TEST_F(Migration, ADatabaseWithoutTheSettingIsLeftAlone) {
  EXPECT_FALSE(migrate());
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 0);
  EXPECT_TRUE(log_.messages(spdlog::level::info).empty());
}

// Zed is inserted first and also sorts before amy when bytes are compared ('Z' is 0x5A, 'a' is
// 0x61). That amy wins shows the order is by name without regard to case, not by id or byte order.
// Bob would come before Zed but is a viewer and is passed over.
TEST_F(Migration, TheTokenGoesToTheFirstAdministratorByName) {
  user("Zed", "admin");
  user("Bob", "viewer");
  user("amy", "admin");
  // The spaces and the newline must be trimmed before hashing, or the lookup by the digest of the
  // plain token below would find nothing.
  put(std::string("  ") + std::string(kInstall) + "\n");
  EXPECT_TRUE(migrate());

  // Two layers are checked: the outer one says whether the query worked, the inner one whether a
  // row matched.
  auto found = store::auth::find_api_token(db_.db(), pelmod::auth::token_digest(kInstall));
  ASSERT_TRUE(found && *found);
  const store::ApiToken& token = (*found)->first;
  EXPECT_EQ(token.username, "amy");
  EXPECT_EQ(token.name, "install token (from 0.2)");
  EXPECT_EQ(token.prefix, "pt_001122…");
  EXPECT_EQ(token.created_by, "migration");
  EXPECT_FALSE(token.last_used_at);
  EXPECT_FALSE(token.revoked_at);
  // The star opens the result of the query; the optional inside it is empty once the setting is
  // gone.
  EXPECT_FALSE(*store::get_setting(db_.db(), "api_token"));
  // IFNULL is needed because joining NULL with `||` makes the whole SQL string NULL, and a
  // migration has no actor id.
  EXPECT_EQ(db_.text_of("SELECT actor || '|' || IFNULL(actor_id, 'NULL') || '|' || action || '|' || target || '|' || "
                        "detail || '|' || ip FROM audit_log"),
            "migration|NULL|token.migrated|user amy|the install token became an API token of this account|");
  EXPECT_EQ(log_.messages(spdlog::level::info).back(),
            "the install token is now an API token of amy (role admin); it is no longer stored in the clear");

  // A later run finds nothing to do.
  EXPECT_FALSE(migrate());
  EXPECT_EQ(count("SELECT COUNT(*) FROM api_tokens"), 1);
}

// The made account has no password hash and is not disabled, which reads as `1|0` in the joined
// row. A token without `pt_` is accepted as it stands, so its display prefix is its first six
// digits.
TEST_F(Migration, WithoutAnAdministratorAnAccountAdminIsMade) {
  put(std::string(kInstall.substr(3)));  // a bare 64-digit token
  EXPECT_TRUE(migrate());
  EXPECT_EQ(db_.text_of("SELECT username || '|' || role || '|' || (password_hash IS NULL) || '|' || disabled FROM users"),
            "admin|admin|1|0");
  EXPECT_EQ(db_.text_of("SELECT prefix FROM api_tokens"), "001122…");
  EXPECT_EQ(log_.messages(spdlog::level::info).back(),
            "the install token is now an API token of admin (role admin); it is no longer stored in the clear");
}

// A disabled administrator still counts as one, so no second account is made and the token is tied
// to the old one.
TEST_F(Migration, ADisabledAdministratorStillTakesIt) {
  user("old", "admin");
  db_.exec("UPDATE users SET disabled = 1");
  put(kInstall);
  EXPECT_TRUE(migrate());
  EXPECT_EQ(db_.text_of("SELECT u.username FROM api_tokens t JOIN users u ON u.id = t.user_id"), "old");
}

// An equal digest under another name stands for a run that stored the token but left the setting
// behind. The migration must then finish the rest, audit row and removal of the setting, without a
// second insert.
TEST_F(Migration, ATokenAlreadyStoredIsNotDoubled) {
  user("ann", "admin");
  put(kInstall);
  // User id 1 is ann, the first row of a fresh table.
  ASSERT_TRUE(store::auth::insert_api_token(db_.db(), 1, "earlier run", pelmod::auth::token_digest(kInstall),
                                            pelmod::auth::token_prefix(kInstall), "migration"));
  EXPECT_TRUE(migrate());
  EXPECT_EQ(count("SELECT COUNT(*) FROM api_tokens"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'token.migrated'"), 1);
  EXPECT_FALSE(*store::get_setting(db_.db(), "api_token"));
}

// The bytes of the token must leave the database file and its write-ahead log,
// whether an earlier run had checkpointed the setting into the file or not, and
// even on a connection where secure_delete was off.
TEST(MigrationAtRest, TheOldTokenIsGoneFromTheFileAndTheLog) {
  const std::string secret_part(kInstall.substr(9));  // past the display prefix that stays
  // A file that can't be opened reads as empty and so counts as not holding the token. The check
  // before the migration is what keeps the later ones from passing on a wrong path.
  auto holds_secret = [&](const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return bytes.find(secret_part) != std::string::npos;
  };
  // With the checkpoint, the token has been copied into the main file and the log cut to zero
  // length; without it, the token may still sit in the log alone. Each case leaves the bytes in a
  // different place to be cleared.
  for (bool checkpointed : {true, false}) {
    pelmo_test::StoreDb db;
    // With this off, SQLite leaves deleted content in the freed space of a page, so deleting the
    // row would not be enough to pass.
    db.exec("PRAGMA secure_delete = OFF");
    ASSERT_TRUE(store::auth::insert_user(db.db(), "ann", "admin", std::nullopt));
    ASSERT_TRUE(store::put_setting(db.db(), "api_token", kInstall));
    if (checkpointed) db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    // SQLite names the write-ahead log by adding `-wal` to the full file name.
    const std::filesystem::path wal = db.path().string() + "-wal";
    ASSERT_TRUE(holds_secret(db.path()) || holds_secret(wal)) << "the fixture must hold the token";

    // The connection stays open while the files are read, so the clearing must come from the
    // migration and not from the checkpoint SQLite may make on closing.
    ASSERT_TRUE(pelmod::auth::migrate_install_token(db.db()));
    EXPECT_FALSE(holds_secret(db.path())) << checkpointed;
    EXPECT_FALSE(holds_secret(wal)) << checkpointed;
    // The token still works as the API token it became.
    EXPECT_EQ(db.integer_of(fmt::format("SELECT COUNT(*) FROM api_tokens WHERE token_hash = '{}'",
                                        pelmod::auth::token_digest(kInstall))),
              1);
  }
}

// The result is true because the setting was removed, though no token came of it and no audit row
// is written.
TEST_F(Migration, ABlankSettingIsRemovedWithoutAToken) {
  put(" \n\t ");
  EXPECT_TRUE(migrate());
  EXPECT_FALSE(*store::get_setting(db_.db(), "api_token"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM api_tokens"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 0);
}

// There is no administrator, so the migration tries to add `admin`, which collides with the viewer
// `Admin` because user names are unique without regard to case. The setting must survive the
// error, or the token would be lost. The function is called directly because `migrate()` would
// report the expected error as a failure.
TEST_F(Migration, AViewerCalledAdminStopsIt) {
  user("Admin", "viewer");
  put(kInstall);
  auto done = pelmod::auth::migrate_install_token(db_.db());
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().to_error().to_string().find("UNIQUE"), std::string::npos) << done.error().to_error().to_string();
  EXPECT_TRUE(*store::get_setting(db_.db(), "api_token"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM api_tokens"), 0);
}

// An old database: an administrator and the install token in the settings.
void old_database(const std::filesystem::path& data) {
  std::filesystem::create_directories(data);
  // The connection is local and closes on return, before a daemon opens the same file.
  auto db = store::open(data / "pelmo.sqlite");
  ASSERT_TRUE(db);
  ASSERT_TRUE(store::auth::insert_user(*db, "ann", "admin", std::nullopt));
  ASSERT_TRUE(store::put_setting(*db, "api_token", kInstall));
}

// Opens its own connection to the file, so it sees what was really committed; the tests call it
// after the daemon has stopped.
std::int64_t count_in(const std::filesystem::path& data, std::string_view sql) {
  pelmo_test::RawDb db(data / "pelmo.sqlite");
  return db.integer_of(sql);
}

TEST(InstallToken, TheDaemonStartsWithItAsAnAdministratorsTokenOnce) {
  pelmo_test::TempDir dir;
  const auto data = dir / "Pelmo";
  old_database(data);
  const SocketAddr http = loopback(pelmo_test::free_port());
  // The second start uses the same data directory. It must not log the migration again, yet the
  // same token text must still sign in and remain the single API token.
  for (int start = 0; start < 2; ++start) {
    pelmo_test::ChildProcess daemon({pelmo_test::testd_path(), "--data", data.string(), "--bind", to_string(http), "--accounts"},
                                    dir / fmt::format("log{}", start));
    // This line of output means the daemon is answering, so the calls below can't come too early.
    // It also means the migration message, if there is one, has already been written.
    ASSERT_TRUE(daemon.wait_for_output(fmt::format("API on http://{}", to_string(http)))) << daemon.output();
    EXPECT_EQ(daemon.output().find("the install token is now an API token") != std::string::npos, start == 0)
        << daemon.output();
    auto users = pelmo_test::call(http, "GET", "/api/admin/users", kInstall);
    EXPECT_EQ(users.status, 200) << users.body;
    auto tokens = nlohmann::json::parse(pelmo_test::call(http, "GET", "/api/admin/tokens", kInstall).body);
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0]["name"], "install token (from 0.2)");
    EXPECT_EQ(tokens[0]["username"], "ann");
    EXPECT_EQ(tokens[0]["created_by"], "migration");
    daemon.stop();
  }
  EXPECT_EQ(count_in(data, "SELECT COUNT(*) FROM settings WHERE key = 'api_token'"), 0);
  EXPECT_EQ(count_in(data, "SELECT COUNT(*) FROM audit_log WHERE action = 'token.migrated'"), 1);
}

// The same old database, but started without `--accounts`: the setting stays, no API token is
// made, and nothing is said about it.
TEST(InstallToken, TheLocalEngineLeavesItWhereItIs) {
  pelmo_test::TempDir dir;
  const auto data = dir / "Pelmo";
  old_database(data);
  const SocketAddr http = loopback(pelmo_test::free_port());
  {
    pelmo_test::ChildProcess daemon({pelmo_test::testd_path(), "--data", data.string(), "--bind", to_string(http)}, dir / "log");
    ASSERT_TRUE(daemon.wait_for_output(fmt::format("API on http://{}", to_string(http)))) << daemon.output();
    EXPECT_EQ(daemon.output().find("in the clear"), std::string::npos);
    daemon.stop();
  }
  EXPECT_EQ(count_in(data, "SELECT COUNT(*) FROM settings WHERE key = 'api_token'"), 1);
  EXPECT_EQ(count_in(data, "SELECT COUNT(*) FROM api_tokens"), 0);
}

TEST(PlainHttp, AccountsOverPlainHttpOffThisComputerAreWarnedAbout) {
  if (auto why = pelmo_test::netns_unavailable()) GTEST_SKIP() << *why;
  pelmo_test::Netns ns;
  // An address that is not loopback, given to the loopback device of the private namespace, is
  // enough to count as off this computer without touching the host's own interfaces.
  ASSERT_EQ(ns.run("ip addr add 10.77.0.1/32 dev lo").status, 0);
  pelmo_test::TempDir dir;
  // A fixed port is fine here, since the namespace has its own set of ports.
  const std::string bind = "10.77.0.1:4178";
  // The daemon has to run inside the namespace to bind this address. The test stays outside it and
  // reads the output instead of calling the API.
  pelmo_test::ChildProcess daemon({"/usr/sbin/ip", "netns", "exec", ns.name(), pelmo_test::testd_path(), "--data", (dir / "Pelmo").string(),
                                   "--bind", bind},
                                  dir / "log");
  ASSERT_TRUE(daemon.wait_for_output(fmt::format("API on http://{}", bind))) << daemon.output();
  EXPECT_NE(daemon.output().find(fmt::format(
                "plain HTTP on {} with accounts: passwords and tokens cross the network in the clear", bind)),
            std::string::npos)
      << daemon.output();
}

}  // namespace
