#pragma once

#include <expected>
#include <string>

#include "base/error.h"

namespace pelmo_core::store {

// The failure of every store function.
class StoreError {
 public:
  enum class Kind {
    Sqlite,   // SQLite's own error, a column value that does not convert, or a missing row
    Address,  // an address text that does not parse
    Json,     // a JSON column that does not read
  };

  // `text` names the failure; `code` is SQLite's extended result code, 0 when
  // the failure was found by the store rather than by SQLite.
  static StoreError sqlite(std::string text, int code = 0);
  // `text` is the address exactly as it was given or stored.
  static StoreError address(std::string text);
  static StoreError json(Error cause);

  Kind kind() const { return kind_; }
  // The underlying text: SQLite's message, the address, or the JSON error.
  const std::string& detail() const { return detail_; }
  int sqlite_code() const { return code_; }
  // SQLite refused a change because of a UNIQUE or PRIMARY KEY constraint.
  bool is_unique_violation() const;

  // "database: {}", "invalid address {}: use an IPv4 or IPv6 address" or "json: {}".
  std::string message() const;
  // The same text as an Error, the underlying failure as its cause where there is one.
  Error to_error() const;

 private:
  StoreError(Kind kind, std::string detail, int code) : kind_(kind), detail_(std::move(detail)), code_(code) {}

  Kind kind_;
  std::string detail_;
  int code_;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

}  // namespace pelmo_core::store
