#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "store/sqlite.h"
#include "temp_dir.h"

namespace pelmo_test {

// A freshly opened store in its own temporary folder.
class StoreDb {
 public:
  StoreDb();

  pelmo_core::store::Connection& db() { return db_; }
  const std::filesystem::path& path() const { return path_; }
  // Runs raw SQL on the store's connection; a failure fails the test.
  void exec(std::string_view sql);
  // The first column of the first row of `sql` as an integer (or as its text, for text_of).
  std::int64_t integer_of(std::string_view sql);
  std::string text_of(std::string_view sql);

 private:
  TempDir dir_;
  std::filesystem::path path_;
  pelmo_core::store::Connection db_;
};

// A raw SQLite connection with none of the store's set-up, to build files in
// older layouts or look at them from outside.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& path);
  void exec(std::string_view sql);
  std::int64_t integer_of(std::string_view sql);
  std::string text_of(std::string_view sql);
  pelmo_core::store::Connection& connection() { return db_; }

 private:
  pelmo_core::store::Connection db_;
};

// The value of a store result; an error fails the test with its message.
template <class T>
T ok(pelmo_core::store::StoreResult<T> result) {
  if (!result) throw std::runtime_error("store error: " + result.error().message());
  return std::move(*result);
}

// Every table's columns (position, name, type, not null, default, key), every
// index and trigger with its SQL, as one text to compare two databases.
std::string schema_of(pelmo_core::store::Connection& db);

}  // namespace pelmo_test
