#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "frame/errors.h"
#include "frame/http.h"

namespace pelmod::api {

// One key of a query record and the optional member its value goes to.
struct QueryField {
  using Target = std::variant<std::optional<std::uint8_t>*, std::optional<std::uint16_t>*,
                              std::optional<std::uint32_t>*, std::optional<std::uint64_t>*,
                              std::optional<std::int64_t>*, std::optional<bool>*, std::optional<std::string>*>;
  std::string_view key;
  Target target;
};

// Reads the request's query string into `fields`: "&"-separated pairs of a
// key and a value (after the first "="), "+" and percent escapes decoded,
// broken UTF-8 replaced. Keys that no field names are ignored, also their
// values. The pairs are read in order; the first that does not fit refuses
// the request with 400 (plain text) "Failed to deserialize query string: "
// followed by "{key}: {reason}" for a value that does not parse (a number's
// reason as decode.h names it, "provided string was not `true` or `false`" for
// a flag) or "duplicate field `{key}`" for a key given twice. Members of keys
// not given stay as they were.
Checked<void> read_query(const Request& request, std::initializer_list<QueryField> fields);

}  // namespace pelmod::api
