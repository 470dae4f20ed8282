#include "store/migrate.h"

#include <fmt/core.h>

#include "base/log.h"
#include "store/columns.h"

namespace pelmo_core::store {

StoreResult<bool> has_column(Connection& connection, SqlName table, std::string_view column) {
  auto stmt = connection.prepare(fmt::format("PRAGMA table_info({})", table.text()));
  if (!stmt) return std::unexpected(stmt.error());
  bool found = false;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return found;
    Columns columns(stmt->row());
    const std::string name = columns.text(1);
    if (!columns.ok()) return std::unexpected(columns.error());
    found = found || name == column;
  }
}

namespace {

// The links table of the first versions had no map and is of no use now: it
// goes with its rows.
StoreResult<void> drop_old_links(Connection& connection) {
  auto current = has_column(connection, "links", "map_id");
  if (!current) return std::unexpected(current.error());
  if (*current) return {};
  return connection.execute_batch("DROP TABLE IF EXISTS links;");
}

StoreResult<void> add_column(Connection& connection, const ColumnStep& step) {
  auto present = has_column(connection, step.table, step.column.text());
  if (!present) return std::unexpected(present.error());
  if (!*present) {
    if (auto added = connection.execute_batch(step.add); !added) return added;
  }
  if (step.unique_index.empty()) return {};
  auto indexed = connection.execute_batch(step.unique_index);
  if (indexed || !indexed.error().is_unique_violation()) return indexed;
  // Refusing the whole database over rows an older version let share a value
  // would lock the user out of their configuration; the duplicates stay readable.
  log::get("pelmo_core::store")
      .warn("{}.{} is not unique, so it stays unindexed: {}", step.table.text(), step.column.text(),
            indexed.error().message());
  return {};
}

}  // namespace

StoreResult<void> migrate(Connection& connection) {
  if (auto done = connection.execute_batch(kCoreTables); !done) return done;
  if (auto done = drop_old_links(connection); !done) return done;
  if (auto done = connection.execute_batch(kLinksTable); !done) return done;
  for (const ColumnStep& step : kColumnSteps) {
    if (auto done = add_column(connection, step); !done) return done;
  }
  return connection.execute_batch(kAccountTables);
}

}  // namespace pelmo_core::store
