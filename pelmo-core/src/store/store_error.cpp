/*
 * Builds one error value for database, address and JSON failures, and renders it by kind as a text
 * or as an Error with a cause.
 */
#include "store/store_error.h"

#include <sqlite3.h>

#include <utility>

#include <fmt/core.h>

namespace pelmo_core::store {

StoreError StoreError::sqlite(std::string text, int code) { return StoreError(Kind::Sqlite, std::move(text), code); }

StoreError StoreError::address(std::string text) { return StoreError(Kind::Address, std::move(text), 0); }

StoreError StoreError::json(Error cause) { return StoreError(Kind::Json, cause.to_string(), 0); }

// Relies on extended codes, since the plain constraint code also covers NOT NULL failures. Address
// and JSON errors carry 0 and never match.
bool StoreError::is_unique_violation() const {
  return code_ == SQLITE_CONSTRAINT_UNIQUE || code_ == SQLITE_CONSTRAINT_PRIMARYKEY;
}

std::string StoreError::message() const {
  switch (kind_) {
    case Kind::Sqlite: return fmt::format("database: {}", detail_);
    case Kind::Address: return fmt::format("invalid address {}: use an IPv4 or IPv6 address", detail_);
    case Kind::Json: return fmt::format("json: {}", detail_);
  }
  std::unreachable();
}

Error StoreError::to_error() const {
  switch (kind_) {
    case Kind::Sqlite: return Error("database", Error(detail_));
    case Kind::Address: return Error(message());
    case Kind::Json: return Error("json", Error(detail_));
  }
  std::unreachable();
}

}  // namespace pelmo_core::store
