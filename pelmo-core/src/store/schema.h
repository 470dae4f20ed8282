#pragma once

#include <array>
#include <string_view>

namespace pelmo_core::store {

// The one definition of the database's layout. There is no version number:
// each step finds out from the database itself whether it has work to do.

// A table or column name written in the store's source, never one built from
// input: only a constant text can make one.
class SqlName {
 public:
  consteval SqlName(const char* text) : text_(text) {}
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// devices, maps, map_items with their indexes, events with the index of open
// outages, settings; each only when it does not exist.
extern const std::string_view kCoreTables;
// The current links table and its index.
extern const std::string_view kLinksTable;
// users, sessions, api_tokens, device_credentials, audit_log with their indexes
// and the triggers that make the audit log append-only.
extern const std::string_view kAccountTables;

// A column that later versions added: `add` runs when `table` lacks `column`.
// `unique_index` (which must be harmless to repeat) runs after it either way,
// so an open stopped between the two still gets the index; rows that already
// share a value keep it from being made, which the open only reports.
struct ColumnStep {
  SqlName table;
  SqlName column;
  std::string_view add;
  std::string_view unique_index;
};

// In the order the columns were introduced, which is their order in the tables.
extern const std::array<ColumnStep, 11> kColumnSteps;

}  // namespace pelmo_core::store
