/*
 * Records device outages as rows of events and keeps key-value settings. A row whose ended_at is
 * NULL is an open outage; open_outage and close_outage first look it up with the same query and
 * then write, so the two statements depend on the caller's store mutex to belong together.
 * Acknowledging is separate from ending: it touches only acknowledged, acked_at and ack_note, so a
 * closed outage can still be acknowledged by its id.
 */
#include "store/events_settings.h"

#include <string>

#include <fmt/format.h>

#include "store/query.h"
#include "store/readers.h"

namespace pelmo_core::store {

namespace {

constexpr std::string_view kFindOpenOutage = "SELECT id FROM events WHERE device_id = ?1 AND ended_at IS NULL";
// Ends inside its WHERE clause so that acknowledge_open_of_device can append one more condition;
// ?1 and ?2 mean the same in both texts.
constexpr std::string_view kAcknowledgeOpen =
    "UPDATE events SET acknowledged = 1, acked_at = ?1, ack_note = ?2 WHERE ended_at IS NULL AND acknowledged = 0";

// The same, for one device.
const std::string& acknowledge_open_of_device() {
  static const std::string text = std::string(kAcknowledgeOpen) + " AND device_id = ?3";
  return text;
}

}  // namespace

StoreResult<std::int64_t> open_outage(Connection& connection, Id32 device_id, Time started_at) {
  auto open = query_first(connection, kFindOpenOutage, read_single_int64, device_id);
  if (!open) return std::unexpected(open.error());
  // A repeated call keeps the outage's first start; started_at is used only for a new row.
  if (*open) return **open;
  return insert_row(connection, "INSERT INTO events (device_id, started_at) VALUES (?1, ?2)", device_id, started_at);
}

StoreResult<std::optional<std::int64_t>> close_outage(Connection& connection, Id32 device_id, Time ended_at) {
  auto open = query_first(connection, kFindOpenOutage, read_single_int64, device_id);
  // An error and an empty result both pass through as they are, since the lookup has this
  // function's return type.
  if (!open || !*open) return open;
  auto closed = execute(connection, "UPDATE events SET ended_at = ?1 WHERE id = ?2", ended_at, **open);
  if (!closed) return std::unexpected(closed.error());
  return open;
}

StoreResult<std::vector<Event>> list_events(Connection& connection, bool open_only, std::optional<Time> since,
                                            Id32 limit) {
  // Each filter can switch itself off: ?1 = 0 admits closed outages, and a NULL ?2 admits every
  // end time. An outage that ended exactly at since is kept.
  return query_list(connection,
                    fmt::format("SELECT {} FROM events WHERE (?1 = 0 OR ended_at IS NULL) AND (?2 IS NULL OR "
                                "ended_at IS NULL OR ended_at >= ?2) ORDER BY started_at DESC, id DESC LIMIT ?3",
                                kEventColumns),
                    read_event, open_only, since, limit);
}

StoreResult<bool> acknowledge_event(Connection& connection, std::int64_t id, std::string_view note, Time at) {
  return any_changed(
      execute(connection, "UPDATE events SET acknowledged = 1, acked_at = ?2, ack_note = ?3 WHERE id = ?1", id, at, note));
}

StoreResult<std::uint64_t> acknowledge_open_events(Connection& connection,
                                                   const std::optional<std::vector<Id32>>& device_ids,
                                                   std::string_view note, Time at) {
  // One statement is atomic by itself. An empty list differs from no list: it skips the loop and
  // yields 0.
  if (!device_ids) return execute(connection, kAcknowledgeOpen, at, note);
  auto transaction = Transaction::begin(connection);
  if (!transaction) return std::unexpected(transaction.error());
  std::uint64_t total = 0;
  for (Id32 device_id : *device_ids) {
    // A device listed twice is counted once, because the first pass leaves none of its open
    // outages unacknowledged.
    auto changed = execute(connection, acknowledge_open_of_device(), at, note, device_id);
    if (!changed) return std::unexpected(changed.error());
    total += *changed;
  }
  if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
  return total;
}

StoreResult<bool> unacknowledge_event(Connection& connection, std::int64_t id) {
  // An outage that is still open becomes eligible for acknowledge_open_events again.
  return any_changed(
      execute(connection, "UPDATE events SET acknowledged = 0, acked_at = NULL, ack_note = '' WHERE id = ?1", id));
}

StoreResult<std::optional<std::string>> get_setting(Connection& connection, std::string_view key) {
  return query_first(connection, "SELECT value FROM settings WHERE key = ?1", read_single_text, key);
}

StoreResult<void> put_setting(Connection& connection, std::string_view key, std::string_view value) {
  auto done = execute(connection,
                      "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = "
                      "excluded.value",
                      key, value);
  if (!done) return std::unexpected(done.error());
  return {};
}

StoreResult<bool> delete_setting(Connection& connection, std::string_view key) {
  return any_changed(execute(connection, "DELETE FROM settings WHERE key = ?1", key));
}

}  // namespace pelmo_core::store
