/*
 * Holds the SQL that creates the database's tables and the list of column additions that bring
 * them to their present shape. The table texts use IF NOT EXISTS throughout, so running them on an
 * existing database leaves its tables alone; for the same reason, a column edited there never
 * reaches a table that already exists. The column steps alter maps, map_items, devices, events and
 * links, so those tables have to exist before the steps run. No foreign keys are declared, so
 * whoever deletes a row must also deal with the rows that hold its id.
 */
#include "store/schema.h"

namespace pelmo_core::store {

// Columns such as maps.locked and devices.source_id are missing here because kColumnSteps adds
// them, in a new database as well. The source_id columns are UNIQUE but may be NULL, and SQLite
// lets many NULLs share a unique column, so rows without a source do not collide. events_open
// indexes just the rows whose ended_at is NULL, so it stays small as finished events pile up; a
// query can use it only if its own condition includes that test.
const std::string_view kCoreTables = R"sql(CREATE TABLE IF NOT EXISTS devices (
id INTEGER PRIMARY KEY AUTOINCREMENT,
name TEXT NOT NULL,
address TEXT NOT NULL,
ping_json TEXT NOT NULL,
snmp_json TEXT NOT NULL,
tags_json TEXT NOT NULL DEFAULT '[]',
notes TEXT NOT NULL DEFAULT '',
parent_id INTEGER,
map_x REAL,
map_y REAL,
created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS maps (
id INTEGER PRIMARY KEY AUTOINCREMENT,
name TEXT NOT NULL,
sort_order INTEGER NOT NULL DEFAULT 0,
source_id TEXT UNIQUE
);
CREATE TABLE IF NOT EXISTS map_items (
id INTEGER PRIMARY KEY AUTOINCREMENT,
map_id INTEGER NOT NULL,
kind TEXT NOT NULL,
device_id INTEGER,
submap_id INTEGER,
label TEXT NOT NULL DEFAULT '',
x REAL NOT NULL,
y REAL NOT NULL,
source_id TEXT UNIQUE
);
CREATE INDEX IF NOT EXISTS map_items_map ON map_items(map_id);
CREATE INDEX IF NOT EXISTS map_items_device ON map_items(device_id);
CREATE TABLE IF NOT EXISTS events (
id INTEGER PRIMARY KEY AUTOINCREMENT,
device_id INTEGER NOT NULL,
started_at INTEGER NOT NULL,
ended_at INTEGER,
acknowledged INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS events_open ON events(device_id) WHERE ended_at IS NULL;
CREATE TABLE IF NOT EXISTS settings (
key TEXT PRIMARY KEY,
value TEXT NOT NULL
);
)sql";

// Has to run before the column steps, since one of them adds links.backup. A further NOT NULL
// column added there needs a non-NULL DEFAULT, as backup has, because SQLite refuses to add one
// without it.
const std::string_view kLinksTable = R"sql(CREATE TABLE IF NOT EXISTS links (
id INTEGER PRIMARY KEY AUTOINCREMENT,
map_id INTEGER NOT NULL,
from_item_id INTEGER NOT NULL,
to_item_id INTEGER NOT NULL,
kind TEXT NOT NULL DEFAULT '',
speed_bps INTEGER NOT NULL DEFAULT 0,
source_id TEXT UNIQUE
);
CREATE INDEX IF NOT EXISTS links_map ON links(map_id);
)sql";

// NOCASE makes the unique check on usernames ignore the case of ASCII letters, so "Anna" and
// "anna" cannot both exist. AUTOINCREMENT keeps the id of a deleted user from being given out
// again; API tokens outlive their user, so a reused id would attach them to someone else.
// device_credentials holds one row for each combination of scope, kind and access. The triggers
// abort an UPDATE or DELETE that hits a row of audit_log, so a clean-up of old entries would fail
// too.
const std::string_view kAccountTables = R"sql(CREATE TABLE IF NOT EXISTS users (
id INTEGER PRIMARY KEY AUTOINCREMENT,
username TEXT NOT NULL UNIQUE COLLATE NOCASE,
role TEXT NOT NULL,
password_hash TEXT,
disabled INTEGER NOT NULL DEFAULT 0,
created_at INTEGER NOT NULL,
last_login_at INTEGER
);
CREATE TABLE IF NOT EXISTS sessions (
id INTEGER PRIMARY KEY AUTOINCREMENT,
user_id INTEGER NOT NULL,
token_hash TEXT NOT NULL UNIQUE,
created_at INTEGER NOT NULL,
expires_at INTEGER NOT NULL,
last_seen_at INTEGER NOT NULL,
client TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS sessions_user ON sessions(user_id);
CREATE TABLE IF NOT EXISTS api_tokens (
id INTEGER PRIMARY KEY AUTOINCREMENT,
user_id INTEGER NOT NULL,
name TEXT NOT NULL,
token_hash TEXT NOT NULL UNIQUE,
prefix TEXT NOT NULL,
created_at INTEGER NOT NULL,
created_by TEXT NOT NULL DEFAULT '',
last_used_at INTEGER,
revoked_at INTEGER
);
CREATE INDEX IF NOT EXISTS api_tokens_user ON api_tokens(user_id);
CREATE TABLE IF NOT EXISTS device_credentials (
id INTEGER PRIMARY KEY AUTOINCREMENT,
scope_kind TEXT NOT NULL,
scope_id INTEGER NOT NULL,
kind TEXT NOT NULL,
access TEXT NOT NULL,
username TEXT NOT NULL,
secret_enc BLOB NOT NULL,
created_at INTEGER NOT NULL,
updated_at INTEGER NOT NULL,
updated_by TEXT NOT NULL DEFAULT '',
UNIQUE(scope_kind, scope_id, kind, access)
);
CREATE TABLE IF NOT EXISTS audit_log (
id INTEGER PRIMARY KEY AUTOINCREMENT,
at INTEGER NOT NULL,
actor TEXT NOT NULL,
actor_id INTEGER,
action TEXT NOT NULL,
target TEXT NOT NULL DEFAULT '',
detail TEXT NOT NULL DEFAULT '',
ip TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS audit_at ON audit_log(at);
CREATE TRIGGER IF NOT EXISTS audit_log_no_update BEFORE UPDATE ON audit_log
BEGIN SELECT RAISE(ABORT, 'the audit log is append-only'); END;
CREATE TRIGGER IF NOT EXISTS audit_log_no_delete BEFORE DELETE ON audit_log
BEGIN SELECT RAISE(ABORT, 'the audit log is append-only'); END;
)sql";

// Several columns that one version introduced together each have their own
// entry, so that an open interrupted between two of them finishes the rest.
const std::array<ColumnStep, 11> kColumnSteps = {{
    {"maps", "start_item_id", "ALTER TABLE maps ADD COLUMN start_item_id INTEGER;", {}},
    {"maps", "locked", "ALTER TABLE maps ADD COLUMN locked INTEGER NOT NULL DEFAULT 1;", {}},
    {"map_items", "font_px", "ALTER TABLE map_items ADD COLUMN font_px INTEGER NOT NULL DEFAULT 11;", {}},
    {"map_items", "lines", "ALTER TABLE map_items ADD COLUMN lines INTEGER NOT NULL DEFAULT 2;", {}},
    {"devices", "source_id", "ALTER TABLE devices ADD COLUMN source_id TEXT;",
     "CREATE UNIQUE INDEX IF NOT EXISTS devices_source ON devices(source_id);"},
    {"devices", "paused", "ALTER TABLE devices ADD COLUMN paused INTEGER NOT NULL DEFAULT 0;", {}},
    {"events", "ack_note", "ALTER TABLE events ADD COLUMN ack_note TEXT NOT NULL DEFAULT '';", {}},
    {"events", "acked_at", "ALTER TABLE events ADD COLUMN acked_at INTEGER;", {}},
    {"links", "backup", "ALTER TABLE links ADD COLUMN backup INTEGER NOT NULL DEFAULT 0;", {}},
    {"map_items", "color", "ALTER TABLE map_items ADD COLUMN color TEXT NOT NULL DEFAULT '';", {}},
    {"maps", "paused", "ALTER TABLE maps ADD COLUMN paused INTEGER NOT NULL DEFAULT 0;", {}},
}};

}  // namespace pelmo_core::store
