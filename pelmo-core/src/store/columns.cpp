/*
 * Turns the columns of one SQLite row into typed values, holding the first failure in error_.
 * Readers check the stored type through expect, and the narrower integer readers add bounds
 * through integer_in. Once a failure is kept, later reads return empty values without looking at
 * the row, so finish must come last to tell a real value from a placeholder.
 */
#include "store/columns.h"

#include <fmt/core.h>

#include "base/text.h"

namespace pelmo_core::store {

namespace {

const char* type_name(ColumnType type) {
  switch (type) {
    case ColumnType::Integer: return "INTEGER";
    case ColumnType::Real: return "REAL";
    case ColumnType::Text: return "TEXT";
    case ColumnType::Blob: return "BLOB";
    case ColumnType::Null: return "NULL";
  }
  // Reaching this point is undefined behaviour, so a new ColumnType needs its own case above.
  std::unreachable();
}

}  // namespace

void Columns::fail(StoreError error) {
  if (!error_) error_ = std::move(error);
}

// After a failure this answers false even for NULL, so the opt_ readers fall through to a strict
// read that returns empty.
bool Columns::is_null(int column) const { return ok() && row_.type(column) == ColumnType::Null; }

bool Columns::expect(int column, ColumnType wanted, const char* what) {
  if (!ok()) return false;
  const ColumnType found = row_.type(column);
  if (found == wanted) return true;
  // A NULL in column 2, called name, read as text gives "column 2 (name) holds NULL where text is
  // required".
  fail(StoreError::sqlite(
      fmt::format("column {} ({}) holds {} where {} is required", column, row_.name(column), type_name(found), what)));
  return false;
}

std::optional<std::int64_t> Columns::integer_in(int column, std::int64_t low, std::int64_t high) {
  if (!expect(column, ColumnType::Integer, "an integer")) return std::nullopt;
  const std::int64_t value = row_.integer(column);
  // Both bounds are allowed: for id32, 4294967295 passes while 4294967296 and -1 fail.
  if (value < low || value > high) {
    fail(StoreError::sqlite(fmt::format("column {} ({}) holds {}, out of range {}..{}", column, row_.name(column),
                                        value, low, high)));
    return std::nullopt;
  }
  return value;
}

std::string Columns::text(int column) {
  if (!expect(column, ColumnType::Text, "text")) return {};
  const std::string_view value = row_.text(column);
  // SQLite does not check that TEXT is valid UTF-8 when it is stored, so it is checked on the way
  // out.
  if (!text::is_utf8(value)) {
    fail(StoreError::sqlite(fmt::format("column {} ({}) holds text that is not valid UTF-8", column, row_.name(column))));
    return {};
  }
  return std::string(value);
}

std::optional<std::string> Columns::opt_text(int column) {
  if (is_null(column)) return std::nullopt;
  std::string value = text(column);
  // A failed read and a stored empty text both come back as an empty string; only ok() separates
  // them.
  if (!ok()) return std::nullopt;
  return value;
}

// The 0 is a placeholder for a failed read, and the failure stays in error_ for finish to report.
Id32 Columns::id32(int column) { return static_cast<Id32>(integer_in(column, 0, UINT32_MAX).value_or(0)); }

std::optional<Id32> Columns::opt_id32(int column) {
  if (is_null(column)) return std::nullopt;
  auto value = integer_in(column, 0, UINT32_MAX);
  if (!value) return std::nullopt;
  return static_cast<Id32>(*value);
}

std::int32_t Columns::int32(int column) {
  return static_cast<std::int32_t>(integer_in(column, INT32_MIN, INT32_MAX).value_or(0));
}

std::int64_t Columns::int64(int column) {
  if (!expect(column, ColumnType::Integer, "an integer")) return 0;
  return row_.integer(column);
}

std::optional<std::int64_t> Columns::opt_int64(int column) {
  if (is_null(column)) return std::nullopt;
  const std::int64_t value = int64(column);
  if (!ok()) return std::nullopt;
  return value;
}

bool Columns::flag(int column) { return int64(column) != 0; }

double Columns::real(int column) {
  if (!ok()) return 0;
  switch (row_.type(column)) {
    // Integers beyond 2^53 can lose their last digits here: 9007199254740993 becomes
    // 9007199254740992.
    case ColumnType::Integer: return static_cast<double>(row_.integer(column));
    case ColumnType::Real: return row_.real(column);
    // Called only to record the failure, since neither accepted type was found.
    default: expect(column, ColumnType::Real, "a real"); return 0;
  }
}

std::optional<double> Columns::opt_real(int column) {
  if (is_null(column)) return std::nullopt;
  const double value = real(column);
  if (!ok()) return std::nullopt;
  return value;
}

std::vector<std::uint8_t> Columns::bytes(int column) {
  if (!expect(column, ColumnType::Blob, "a blob")) return {};
  const auto value = row_.blob(column);
  return {value.begin(), value.end()};
}

StoreResult<std::int64_t> read_single_int64(const Row& row) {
  Columns c(row);
  // The argument is evaluated before finish runs, so a failed read is already in error_ when
  // finish checks it.
  return c.finish(c.int64(0));
}

StoreResult<std::string> read_single_text(const Row& row) {
  Columns c(row);
  return c.finish(c.text(0));
}

StoreResult<std::optional<std::string>> read_single_opt_text(const Row& row) {
  Columns c(row);
  return c.finish(c.opt_text(0));
}

}  // namespace pelmo_core::store
