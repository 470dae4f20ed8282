#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/records.h"
#include "store/sqlite.h"

namespace pelmo_core::store {

// Reads the columns of one row by the store's strict type rules. The first
// failure is kept and every read after it yields an empty value, so a reader
// takes its columns in order and asks once, at the end, whether all were good.
class Columns {
 public:
  explicit Columns(Row row) : row_(row) {}

  // TEXT holding valid UTF-8; NULL or any other type fails.
  std::string text(int column);
  std::optional<std::string> opt_text(int column);
  // An INTEGER from 0 to 4294967295.
  Id32 id32(int column);
  std::optional<Id32> opt_id32(int column);
  // An INTEGER from -2147483648 to 2147483647.
  std::int32_t int32(int column);
  // Any INTEGER; also times.
  std::int64_t int64(int column);
  std::optional<std::int64_t> opt_int64(int column);
  // An INTEGER; any value but 0 is true.
  bool flag(int column);
  // An INTEGER (converted) or a REAL.
  double real(int column);
  std::optional<double> opt_real(int column);
  // A BLOB.
  std::vector<std::uint8_t> bytes(int column);

  // Records a failure found outside the column rules (an address, a JSON text),
  // unless an earlier one is already kept.
  void fail(StoreError error);
  bool ok() const { return !error_; }
  const StoreError& error() const { return *error_; }

  // `value` when every read succeeded, else the first failure.
  template <class T>
  StoreResult<T> finish(T value) const {
    if (error_) return std::unexpected(*error_);
    return value;
  }

 private:
  bool is_null(int column) const;
  // False (with the failure kept) unless the column holds `wanted`.
  bool expect(int column, ColumnType wanted, const char* what);
  std::optional<std::int64_t> integer_in(int column, std::int64_t low, std::int64_t high);

  Row row_;
  std::optional<StoreError> error_;
};

// Readers of a row whose only column is the value.
StoreResult<std::int64_t> read_single_int64(const Row& row);
StoreResult<std::string> read_single_text(const Row& row);
StoreResult<std::optional<std::string>> read_single_opt_text(const Row& row);

}  // namespace pelmo_core::store
