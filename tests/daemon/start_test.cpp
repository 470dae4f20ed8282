// The daemon start on a temporary data folder: its steps, log lines and failures.
#include <cstdlib>
#include <fstream>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "log_capture.h"
#include "base/unix_time.h"
#include "series/read.h"
#include "series/series_file.h"
#include "series/series_store.h"
#include "server/start.h"
#include "store/items_links.h"
#include "store/devices_maps.h"
#include "store/events_settings.h"
#include "store/open.h"
#include "store/users_sessions.h"
#include "temp_dir.h"
#include "tls/material.h"

using namespace pelmod::server;
namespace fs = std::filesystem;
namespace store = pelmo_core::store;
using spdlog::level::level_enum;

namespace {

// Prepares a temporary data folder, calls the daemon's `start` on it, and checks the returned
// state, the files left behind and the captured log lines. `prepare` fills the database first and
// closes it again, then `options_for` gives the options that a test adjusts before the start. No
// listener is served in these tests, so the fixed ports in the addresses only steer decisions such
// as whether accounts are required. A started state holds its folder until it is destroyed, so a
// test that starts twice on one folder has to drop the first state before the second can succeed.
ServerOptions options_for(const fs::path& data_dir, const char* bind = "127.0.0.2:4178") {
  ServerOptions options;
  options.data_dir = data_dir;
  options.tiers = pelmo_core::series::desktop_tiers();
  options.drain_before_wait = true;
  options.bind = pelmo_core::net::parse_socket_addr(bind).value();
  return options;
}

// Writes into the database before the daemon opens it.
template <class F>
void prepare(const fs::path& data_dir, F f) {
  fs::create_directories(data_dir);
  auto db = store::open(data_dir / "pelmo.sqlite");
  ASSERT_TRUE(db) << db.error().message();
  f(*db);
}

// Compares whole lines, so a message that merely contains the text does not count.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class Start : public ::testing::Test {
 protected:
  // A variable inherited from the environment the tests run in could supply a vault key and change
  // the results.
  void SetUp() override { unsetenv("CREDENTIALS_DIRECTORY"); }
  pelmo_test::TempDir tmp_;
  pelmo_test::LogCapture log_{"pelmod::server"};
};

const std::string kNoAccounts =
    "no accounts yet: run `pelmo token` on this host for a one-time setup token, or `pelmo user add NAME --role "
    "admin`";

}  // namespace

TEST_F(Start, LoopbackDaemonWithoutAccounts) {
  fs::path data = tmp_ / "a" / "b" / "Pelmo";
  prepare(data, [](store::Connection& db) {
    store::DeviceInput input;
    input.name = "gw";
    input.address = "127.0.0.1";
    ASSERT_TRUE(store::insert_device(db, input));
  });
  auto state = start(options_for(data));
  ASSERT_TRUE(state) << state.error().to_string();

  EXPECT_EQ(state->data_dir, data);
  // The default bind address is a loopback one, and with no TLS address and no explicit demand
  // that leaves accounts optional.
  EXPECT_FALSE(state->access->accounts_required);
  EXPECT_FALSE(state->tls_bind);
  EXPECT_EQ(state->tls, nullptr);
  EXPECT_TRUE(state->access->vault);
  EXPECT_FALSE(state->access->vault_problem);
  EXPECT_EQ(state->access->host_key.size(), 64U);
  EXPECT_TRUE(fs::exists(data / "vault.key"));
  EXPECT_TRUE(fs::exists(data / "host.key"));
  EXPECT_FALSE(fs::exists(data / "tls"));

  auto info = log_.messages(spdlog::level::info);
  EXPECT_TRUE(contains(info, "loading 1 devices from " + data.string()));
  EXPECT_TRUE(contains(info, "credential vault open (key " + state->access->vault->key_id_text() + " from " +
                                 (data / "vault.key").string() + ")"));
  EXPECT_TRUE(contains(info, "engine: 1 devices added or changed, 0 removed; 0 paused by maps"));
  for (const std::string& line : info) EXPECT_FALSE(line.starts_with("accounts required")) << line;

  // The stored configuration reached the engine once.
  auto applied = state->applied->lock();
  ASSERT_TRUE(applied);
  EXPECT_EQ((*applied)->devices.size(), 1U);

  // A second daemon on the folder is refused while the first one holds it.
  auto second = start(options_for(data));
  ASSERT_FALSE(second);
  // The process named is this one, since both starts run in the test: the folder's lock also holds
  // between two starts within one process.
  EXPECT_EQ(second.error().to_string(), "data folder " + data.string() + ": in use by another Pelmo daemon (process " +
                                            std::to_string(getpid()) + ")");

  // A start after it has gone reuses what it made.
  std::string host_key = state->access->host_key;
  std::string key_id = state->access->vault->key_id_text();
  // Assigning an error destroys the state held until now and with it the hold on the folder;
  // without this the next start would be refused like the second one. The key texts were copied
  // out just before for that reason.
  state = pelmo_core::fail("gone");
  auto again = start(options_for(data));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->access->host_key, host_key);
  EXPECT_EQ(again->access->vault->key_id_text(), key_id);
}

TEST_F(Start, AccountsRequiredWithoutAnyAccount) {
  // An IPv4 loopback address written in its IPv6-mapped form is treated like the wildcard address:
  // accounts are required.
  for (const char* bind : {"0.0.0.0:4178", "[::ffff:127.0.0.1]:4178"}) {
    pelmo_test::TempDir tmp;
    // A new capture for each address, because the warnings are compared as a complete list in
    // order and those of the first round would otherwise be among them.
    pelmo_test::LogCapture log("pelmod::server");
    auto state = start(options_for(tmp.path(), bind));
    ASSERT_TRUE(state) << state.error().to_string();
    EXPECT_TRUE(state->access->accounts_required);
    EXPECT_EQ(log.messages(spdlog::level::warn),
              (std::vector<std::string>{
                  kNoAccounts,
                  fmt::format("plain HTTP on {} with accounts: passwords and tokens cross the network in the clear",
                              bind),
                  "credential vault closed: no key (systemd LoadCredential=vault.key, or --vault-key-file)"}));
    EXPECT_TRUE(contains(log.messages(spdlog::level::info),
                         "accounts required: every API request needs a session or an API token (0 accounts)"));
    // No local key is made for a daemon with accounts.
    EXPECT_FALSE(state->access->vault);
    EXPECT_EQ(state->access->vault_problem,
              "The vault has no key. On the server, deploy/install.sh creates /etc/pelmo/vault.key and the unit "
              "passes it in.");
    EXPECT_FALSE(fs::exists(tmp / "vault.key"));
  }
}

TEST_F(Start, AccountsAreCounted) {
  fs::path data = tmp_ / "Pelmo";
  prepare(data, [](store::Connection& db) {
    ASSERT_TRUE(store::auth::insert_user(db, "ann", "admin", std::nullopt));
  });
  ServerOptions options = options_for(data);
  // The address is still loopback, so this option alone is what makes accounts required.
  options.require_accounts = true;
  auto state = start(std::move(options));
  ASSERT_TRUE(state) << state.error().to_string();
  EXPECT_TRUE(state->access->accounts_required);
  // With one admin stored, the advice on making a first account is no longer logged.
  EXPECT_FALSE(contains(log_.messages(spdlog::level::warn), kNoAccounts));
  EXPECT_TRUE(contains(log_.messages(spdlog::level::info),
                       "accounts required: every API request needs a session or an API token (1 accounts)"));
}

TEST_F(Start, AnInstallTokenThatCannotBecomeAnApiTokenStopsTheStart) {
  fs::path data = tmp_ / "Pelmo";
  prepare(data, [](store::Connection& db) {
    // The account "admin" cannot be made beside a viewer of that name.
    ASSERT_TRUE(store::auth::insert_user(db, "Admin", "viewer", std::nullopt));
    ASSERT_TRUE(store::put_setting(db, "api_token", "pt_00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"));
  });
  ServerOptions options = options_for(data);
  options.require_accounts = true;
  auto state = start(std::move(options));
  ASSERT_FALSE(state);
  // UNIQUE comes from SQLite's constraint message: the names "admin" and "Admin" collide although
  // their case differs, and the database's error reaches the caller of `start`.
  EXPECT_NE(state.error().to_string().find("UNIQUE"), std::string::npos) << state.error().to_string();
}

TEST_F(Start, TlsCertificateForTheTlsAddress) {
  fs::path data = tmp_ / "Pelmo";
  ServerOptions options = options_for(data, "[::1]:4178");
  options.tls_bind = pelmo_core::net::parse_socket_addr("127.0.0.9:4443");
  auto state = start(std::move(options));
  ASSERT_TRUE(state) << state.error().to_string();
  ASSERT_NE(state->tls, nullptr);
  EXPECT_TRUE(state->access->accounts_required);
  EXPECT_EQ(state->tls->names, std::vector<std::string>{"127.0.0.9"});
  EXPECT_TRUE(contains(log_.messages(spdlog::level::info),
                       "TLS certificate SHA-256 " + state->tls->fingerprint +
                           " (clients pin this; `pelmo cert` prints it)"));
}

TEST_F(Start, TlsNamesWithoutATlsAddressTouchNoCertificate) {
  fs::path data = tmp_ / "Pelmo";
  ServerOptions options = options_for(data);
  // Names alone do not turn TLS on: without a TLS address no certificate is made and no folder for
  // it.
  options.tls_names = {"pelmo.example"};
  auto state = start(std::move(options));
  ASSERT_TRUE(state) << state.error().to_string();
  EXPECT_EQ(state->tls, nullptr);
  EXPECT_FALSE(fs::exists(data / "tls"));
  for (const std::string& line : log_.messages(spdlog::level::info)) EXPECT_FALSE(line.starts_with("TLS")) << line;
}

TEST_F(Start, ABadVaultKeyFileClosesTheVaultButStarts) {
  fs::path data = tmp_ / "Pelmo";
  fs::path key = tmp_ / "vault.key";
  std::ofstream(key) << "not a key";
  ServerOptions options = options_for(data);
  // A key file that was named but cannot be used is logged as an error, whereas a daemon that
  // simply has no key only gets a warning. In both cases the start goes on with the vault closed.
  options.vault_key_file = key;
  auto state = start(std::move(options));
  ASSERT_TRUE(state) << state.error().to_string();
  EXPECT_FALSE(state->access->vault);
  ASSERT_TRUE(state->access->vault_problem);
  EXPECT_EQ(log_.messages(spdlog::level::err),
            std::vector<std::string>{"credential vault closed: " + *state->access->vault_problem});
  EXPECT_NE(state->access->vault_problem->find(key.string()), std::string::npos);
}

TEST_F(Start, Failures) {
  // An ordinary file stands where the data folder should be, so the folder cannot be created.
  std::ofstream(tmp_ / "file") << "x";
  auto not_a_folder = start(options_for(tmp_ / "file"));
  ASSERT_FALSE(not_a_folder);
  EXPECT_EQ(not_a_folder.error().message(), "create " + (tmp_ / "file").string());

  fs::path data = tmp_ / "Pelmo";
  // A folder at the database's path keeps SQLite from opening it. `message()` gives only the
  // outermost step that failed; the reason lies in `cause()`.
  fs::create_directories(data / "pelmo.sqlite");
  auto no_database = start(options_for(data));
  ASSERT_FALSE(no_database);
  EXPECT_EQ(no_database.error().message(), "open database");
  ASSERT_NE(no_database.error().cause(), nullptr);
}

TEST_F(Start, AStoreThatFailsTheFirstApplicationFailsTheStart) {
  // The devices read, but an item's position is text, so no map's order can be made.
  fs::path data = tmp_ / "Pelmo";
  prepare(data, [](store::Connection& db) {
    store::DeviceInput input;
    input.name = "gw";
    input.address = "127.0.0.1";
    ASSERT_TRUE(store::insert_device(db, input));
    // Written as raw SQL to get text into x. SQLite stores 'left' as it is, so the fault shows
    // only when the position is read back.
    ASSERT_TRUE(db.execute_batch("INSERT INTO map_items (map_id, kind, label, x, y) VALUES (1, 'label', 'a', 'left', 0);"));
  });
  auto state = start(options_for(data));
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().message(), "apply configuration");
  ASSERT_NE(state.error().cause(), nullptr);
  EXPECT_TRUE(state.error().cause()->to_string().starts_with("database: ")) << state.error().to_string();
  // The line is logged before the failure, which shows that the devices themselves were read and
  // that the later step is the one that failed.
  EXPECT_TRUE(contains(log_.messages(spdlog::level::info), "loading 1 devices from " + data.string()));
}

TEST_F(Start, OnlyAnAbsoluteCredentialsDirectoryIsLookedIn) {
  // A relative folder would be found against whatever folder the daemon runs in.
  fs::create_directories(tmp_ / "creds");
  // The file holds a usable key, as the last case proves by opening the vault with it. A closed
  // vault in the other cases is therefore due to the folder's spelling.
  std::ofstream(tmp_ / "creds" / "vault.key") << std::string(64, 'a');
  const fs::path cwd = fs::current_path();
  // From here the relative "creds" and "./creds" do lead to the key file. Without the change of
  // folder those cases would pass merely because nothing was found.
  fs::current_path(tmp_.path());
  struct Case {
    std::string value;
    bool open;
  };
  const Case cases[] = {{"", false}, {"creds", false}, {"./creds", false}, {(tmp_ / "creds").string(), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("CREDENTIALS_DIRECTORY=" + c.value);
    pelmo_test::TempDir data;
    setenv("CREDENTIALS_DIRECTORY", c.value.c_str(), 1);
    // On this address accounts are required and no local vault key is made, so the credentials
    // folder is the only place an open vault can come from.
    auto state = start(options_for(data.path(), "0.0.0.0:4178"));
    ASSERT_TRUE(state) << state.error().to_string();
    ASSERT_EQ(state->access->vault.has_value(), c.open);
    if (c.open) {
      EXPECT_EQ(state->access->vault->source(), "systemd credential vault.key");
    }
  }
  // The environment and the current folder belong to the whole process, so both are put back for
  // the tests that follow.
  unsetenv("CREDENTIALS_DIRECTORY");
  fs::current_path(cwd);
}

TEST_F(Start, KeyWritesCutShortByAKillLeaveNothingBehind) {
  fs::path data = tmp_ / "Pelmo";
  fs::create_directories(data / "tls");
  // Leftovers of two kinds: the keys in the data folder have a random-looking ending after "tmp-",
  // those under tls a fixed ".tmp". The order matters, as the first two are checked on their own
  // below.
  const std::vector<fs::path> left = {data / "host.key.tmp-0011223344556677", data / "vault.key.tmp-8899aabbccddeeff",
                                      data / "tls" / "key.pem.tmp", data / "tls" / "cert.pem.tmp"};
  for (const fs::path& file : left) std::ofstream(file) << "half a key";
  {
    // A loopback daemon: its own vault key and the host key.
    auto state = start(options_for(data));
    ASSERT_TRUE(state) << state.error().to_string();
  }
  // Only the first two are checked yet, because this start has no TLS address and so no reason to
  // write under tls.
  for (const fs::path& file : {left[0], left[1]}) EXPECT_FALSE(fs::exists(file)) << file;
  ServerOptions options = options_for(data, "[::1]:4178");
  options.tls_bind = pelmo_core::net::parse_socket_addr("127.0.0.9:4443");
  auto state = start(std::move(options));
  ASSERT_TRUE(state) << state.error().to_string();
  // With a TLS address set, the tls leftovers must be gone as well, and the finished files checked
  // below must be there in their place.
  for (const fs::path& file : left) EXPECT_FALSE(fs::exists(file)) << file;
  EXPECT_TRUE(fs::exists(data / "host.key"));
  EXPECT_TRUE(fs::exists(data / "tls" / "key.pem"));
}

TEST_F(Start, OutagesLeftOpenOfDevicesThatStartPausedEnd) {
  fs::path data = tmp_ / "Pelmo";
  // Remembers which outage was opened for which device, to show later that the very same rows were
  // kept.
  std::map<store::Id32, std::int64_t> outage;  // by device
  store::Id32 own = 0, by_map = 0, running = 0;
  prepare(data, [&](store::Connection& db) {
    auto add = [&](const char* name) -> store::Id32 {
      store::DeviceInput input;
      input.name = name;
      input.address = "192.0.2.1";
      // Never pinged, so nothing but the start can end its outage.
      input.ping.enabled = false;
      store::Id32 id = store::insert_device(db, input).value().id;
      // Each device gets an outage that began at 1700000000 and was acknowledged a second later,
      // so the test can also see whether ending it loses the acknowledgement.
      outage[id] = store::open_outage(db, id, 1700000000).value();
      EXPECT_TRUE(store::acknowledge_event(db, outage[id], "on it", 1700000001).value());
      return id;
    };
    own = add("own pause");
    by_map = add("paused by its map");
    running = add("not paused");
    // Two ways to be paused: this device by its own flag, the next by lying on a paused map with
    // its own flag unset. The third device is the control whose outage must stay open.
    ASSERT_TRUE(store::set_device_paused(db, own, true).value());
    store::MapInput map;
    map.name = "paused";
    map.paused = true;
    store::Id32 m = store::insert_map(db, map).value().id;
    store::MapItemInput item;
    item.kind = store::MapItemKind::Device;
    item.device_id = by_map;
    ASSERT_TRUE(store::insert_map_item(db, m, item));
  });
  // Taken before the start, as a lower bound for the end times it writes: an outage ends when the
  // daemon starts, not at some moment in the past.
  const store::Time before = pelmo_core::unix_now();
  auto state = start(options_for(data));
  ASSERT_TRUE(state) << state.error().to_string();

  auto db = state->store->lock();
  auto rows = store::list_events(**db, false, std::nullopt, 100).value();
  // Still three rows, so the start neither added events nor removed any.
  ASSERT_EQ(rows.size(), 3U);
  auto info = log_.messages(spdlog::level::info);
  for (const store::Event& row : rows) {
    SCOPED_TRACE(row.device_id);
    EXPECT_EQ(row.id, outage.at(row.device_id));
    EXPECT_TRUE(row.acknowledged);
    EXPECT_EQ(row.ack_note, "on it");
    const bool paused = row.device_id != running;
    EXPECT_EQ(row.ended_at.has_value(), paused);
    // For the device that is not paused, `value_or` puts in `before` itself and the comparison
    // holds trivially; the line above has already checked that it has no end.
    EXPECT_GE(row.ended_at.value_or(before), before);
    // Compared with `paused` so that it works both ways: the line has to appear for the two ended
    // outages and must be absent for the third.
    EXPECT_EQ(contains(info, fmt::format("ended outage {} of device {}, left open by an earlier run", row.id,
                                         row.device_id)),
              paused);
  }
}

TEST_F(Start, SeriesFilesOfDeletedDevicesAreRemoved) {
  fs::path data = tmp_ / "Pelmo";
  store::Id32 kept = 0, deleted = 0;
  prepare(data, [&](store::Connection& db) {
    store::DeviceInput input;
    input.name = "kept";
    input.address = "192.0.2.1";
    // With pinging off, the running daemon adds no samples of its own, and the recorded one stays
    // the last point in the file.
    input.ping.enabled = false;
    kept = store::insert_device(db, input).value().id;
    deleted = store::insert_device(db, input).value().id;
    ASSERT_TRUE(store::delete_device(db, deleted).value());
  });
  const auto tiers = pelmo_core::series::desktop_tiers();
  // An id above those handed out, with no row in the database: were the devices 1 and 2, this
  // would be 3. Its file counts as left over just like that of the deleted device.
  const store::Id32 never_stored = deleted + 1;
  fs::create_directories(data / "series");
  for (store::Id32 id : {kept, deleted, never_stored}) {
    auto file = pelmo_core::series::SeriesFile::open(pelmo_core::series::series_path(data, id), id, tiers);
    ASSERT_TRUE(file) << file.error().to_string();
    file->record(1700000000, 42);
    // Brings the sample to the file, so that the daemon finds it on disk.
    ASSERT_TRUE(file->flush());
  }
  // A file in the same folder that belongs to no device; the cleanup must pass over it and leave
  // it out of its count.
  std::ofstream(data / "series" / "notes.txt") << "not a series file";
  {
    auto state = start(options_for(data));
    ASSERT_TRUE(state) << state.error().to_string();
    // The two are the files of `deleted` and `never_stored`.
    EXPECT_TRUE(contains(log_.messages(spdlog::level::info), "removed 2 series files of deleted devices"));
    for (store::Id32 id : {deleted, never_stored}) EXPECT_FALSE(fs::exists(pelmo_core::series::series_path(data, id)));
    EXPECT_TRUE(fs::exists(data / "series" / "notes.txt"));
    // The stored device's file is the same file, its sample kept.
    auto read = pelmo_core::series::read_tier_from_file(pelmo_core::series::series_path(data, kept), 0, 3600);
    // Two layers: the read can fail, or succeed without finding a tier, and the message says which
    // it was.
    ASSERT_TRUE(read && *read) << (read ? "no tier" : read.error().to_string());
    ASSERT_FALSE((*read)->points.empty());
    EXPECT_EQ((*read)->points.back().t, 1700000000U);
    EXPECT_TRUE((*read)->points.back().rtt_ms);
  }
  // Nothing left to remove: no line.
  pelmo_test::LogCapture again_log("pelmod::server");
  auto again = start(options_for(data));
  ASSERT_TRUE(again) << again.error().to_string();
  for (const std::string& line : again_log.messages(spdlog::level::info)) {
    EXPECT_FALSE(line.starts_with("removed")) << line;
  }
  EXPECT_TRUE(fs::exists(pelmo_core::series::series_path(data, kept)));
}
