/*
 * Brings the daemon up step by step and gathers what the steps produce into the shared state. The
 * data folder is locked before the database is opened; the engine, the event thread, the
 * certificate, the accounts, the vault and the host key follow. A failed step ends the start with
 * its error, except that a closed vault or a failed cleanup of series files is only logged. The
 * stored configuration is applied last, because that needs the finished state.
 */
#include "server/start.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "access/install_token.h"
#include "state/access_state.h"
#include "auth/host_key.h"
#include "host/data_dir.h"
#include "host/data_lock.h"
#include "engine/start.h"
#include "base/log.h"
#include "series/series_store.h"
#include "server/process.h"
#include "state/change_applier.h"
#include "state/event_pump.h"
#include "state/server_log.h"
#include "store/devices_maps.h"
#include "store/open.h"
#include "store/users_sessions.h"
#include "base/thread.h"
#include "tls/material.h"
#include "vault/vault.h"

namespace pelmod::server {
namespace {

namespace engine = pelmo_core::engine;
namespace store = pelmo_core::store;
using pelmo_core::Error;
using pelmo_core::fail;
using pelmo_core::Result;

constexpr std::string_view kNoVaultKey =
    "The vault has no key. On the server, deploy/install.sh creates /etc/pelmo/vault.key and the unit passes it "
    "in.";

// The names the certificate is made for: the configured ones, else the TLS address.
std::vector<std::string> certificate_names(const ServerOptions& options) {
  if (!options.tls_names.empty()) return options.tls_names;
  // Reads tls_bind without a check, so the caller must have made sure that it is set. The name is
  // the bare address, without the port.
  return {pelmo_core::net::to_string(options.tls_bind->ip)};
}

// With the store locked: turns an old install token into an API token, then
// counts the accounts (a warning when there are none).
Result<void> prepare_accounts(Store& db_lock) {
  auto db = db_lock.lock();
  if (!db) return fail("database lock");
  // A failed migration stops the start, while having no accounts at all does not: the first one
  // can still be made on the running host.
  if (auto migrated = auth::migrate_install_token(**db); !migrated) return fail(migrated.error().to_error());
  auto users = store::auth::list_users(**db);
  if (!users) return fail(users.error().to_error());
  if (users->empty()) {
    logger().warn(
        "no accounts yet: run `pelmo token` on this host for a one-time setup token, or `pelmo user add NAME "
        "--role admin`");
  }
  logger().info("accounts required: every API request needs a session or an API token ({} accounts)",
                users->size());
  return {};
}

// systemd's credentials folder; an empty or relative value is none, so that
// no key is looked for in whatever folder the daemon happens to run in.
std::optional<std::filesystem::path> credentials_directory() {
  const char* dir = std::getenv("CREDENTIALS_DIRECTORY");
  // The first character decides: "/run/creds" is taken, "creds" is not, and neither is "", whose
  // first character is the terminating zero.
  if (dir == nullptr || *dir != '/') return std::nullopt;
  return std::filesystem::path(dir);
}

// open_vault sets exactly one of the two: the open vault, or the text that says why it is closed.
struct VaultOutcome {
  std::optional<vault::Vault> vault;
  std::optional<std::string> problem;
};

// Never fails the start: an error while opening and a key that was not found both become a problem
// text. The data folder is offered as a place for the key only when no accounts are required.
VaultOutcome open_vault(const ServerOptions& options, bool accounts) {
  vault::VaultKeySources sources;
  sources.key_file = options.vault_key_file;
  sources.credentials_dir = credentials_directory();
  if (!accounts) sources.local_dir = options.data_dir;
  auto opened = vault::Vault::open(sources);
  VaultOutcome out;
  if (!opened) {
    std::string text = opened.error().to_string();
    logger().error("credential vault closed: {}", text);
    out.problem = std::move(text);
  } else if (!*opened) {
    logger().warn("credential vault closed: no key (systemd LoadCredential=vault.key, or --vault-key-file)");
    out.problem = std::string(kNoVaultKey);
  } else {
    // Logged before the move below, since the vault left in `opened` must not be read after it.
    logger().info("credential vault open (key {} from {})", (*opened)->key_id_text(), (*opened)->source());
    out.vault = std::move(**opened);
  }
  return out;
}

// A kill between the store's delete of a device and the engine's removal of
// its series file leaves the file behind. Ids are never given again, so a file
// of an id the store lacks belongs to no one. The engine holds no device yet.
void remove_orphan_series(const std::filesystem::path& data_dir, const std::vector<store::Device>& devices) {
  std::unordered_set<store::Id32> stored;
  for (const store::Device& device : devices) stored.insert(device.id);
  // The callback says which ids to keep: with devices 1 and 3 stored, a series file of id 2 is
  // removed. A failure here is logged and the start goes on.
  auto removed = pelmo_core::series::remove_series_files(data_dir, [&](std::uint32_t id) { return stored.contains(id); });
  if (!removed) {
    logger().warn("series files of deleted devices: {}", removed.error().to_string());
  } else if (*removed > 0) {
    logger().info("removed {} series files of deleted devices", *removed);
  }
}

}  // namespace

Result<AppState> start(ServerOptions options) {
  prepare_process();
  if (auto made = create_data_dir(options.data_dir); !made) return fail(made.error());
  // Must come before the database is opened and orphan files are removed, so that a second daemon
  // on the same folder is refused before it touches either.
  auto lock = DataDirLock::acquire(options.data_dir);
  if (!lock) return fail(lock.error());

  auto db = store::open(options.data_dir / "pelmo.sqlite");
  if (!db) return fail(db.error().to_error().context("open database"));

  // Links the engine to the event thread. Both share ownership, so the channel outlives this
  // function.
  auto events = std::make_shared<pelmo_core::Channel<engine::EngineEvent>>();
  engine::EngineConfig config;
  config.tiers = options.tiers;
  config.data_dir = options.data_dir;
  config.max_wait = options.max_wait;
  config.emit_probes = true;
  config.drain_before_wait = options.drain_before_wait;
  auto handle = engine::start(std::move(config), events);
  if (!handle) return fail(handle.error().context("start engine"));

  auto devices = store::list_devices(*db);
  // Going on with an empty list after a failed read would make every series file look like an
  // orphan and delete it.
  if (!devices) return fail(devices.error().to_error().context("load devices"));
  logger().info("loading {} devices from {}", devices->size(), options.data_dir.string());
  remove_orphan_series(options.data_dir, *devices);

  // From here on `db` is moved from, and the connection is reached only through the locked handle,
  // because the event thread started next uses it too.
  auto store_handle = std::make_shared<Store>(std::move(*db));
  BroadcastSender broadcast(kBroadcastCapacity);

  // The lambda owns copies of its handles, so the detached thread refers to nothing on this stack.
  // Its sender copy also keeps the broadcast channel open while the thread runs.
  auto pump = pelmo_core::spawn_named(
      "pelmo-events", [events, store_handle, broadcast] { event_pump(events, store_handle, broadcast); });
  if (!pump) return fail(pump.error().context("start event thread"));
  pump->detach();

  std::shared_ptr<const tls::TlsMaterial> material;
  // Without a TLS address `material` stays null, which keeps the rule that the state's `tls` is
  // set exactly when `tls_bind` is.
  if (options.tls_bind) {
    auto loaded = tls::load_or_create_certificate(options.data_dir, certificate_names(options), false);
    if (!loaded) return fail(loaded.error().context("TLS certificate"));
    logger().info("TLS certificate SHA-256 {} (clients pin this; `pelmo cert` prints it)", loaded->fingerprint);
    material = std::make_shared<const tls::TlsMaterial>(std::move(*loaded));
  }

  // This one answer decides three things: whether the accounts are prepared, where the vault key
  // may come from, and what the access state reports to the requests.
  bool accounts = accounts_required(options);
  if (accounts) {
    if (auto prepared = prepare_accounts(*store_handle); !prepared) return fail(prepared.error());
    if (!options.bind.ip.is_loopback()) {
      logger().warn("plain HTTP on {} with accounts: passwords and tokens cross the network in the clear",
                    pelmo_core::net::to_string(options.bind));
    }
  }

  VaultOutcome vault = open_vault(options, accounts);
  auto host_key = auth::load_or_create_host_key(options.data_dir);
  if (!host_key) return fail(host_key.error());
  auto access = access::AccessState::create(accounts, std::move(vault.vault), std::move(vault.problem),
                                            std::move(*host_key));

  // Takes the data folder's path out of `options`, so this has to follow its last use. The
  // folder's lock moves in as well and is then held for as long as a copy of the state lives.
  AppState state{
      .engine = std::move(*handle),
      .data_dir = std::move(options.data_dir),
      .bind = options.bind,
      .tls_bind = options.tls_bind,
      .store = std::move(store_handle),
      .events = std::move(broadcast),
      .orders = std::make_shared<OrderCache>(),
      .access = std::move(access),
      .applied = std::make_shared<pelmo_core::Locked<AppliedSet>>(),
      .tls = std::move(material),
      .data_lock = std::make_shared<const DataDirLock>(std::move(*lock)),
  };
  // A store that cannot be read now would leave a daemon that looks healthy but
  // serves and monitors nothing.
  if (auto applied = apply_configuration(state); !applied) {
    return fail(applied.error().context("apply configuration"));
  }
  return state;
}

}  // namespace pelmod::server
