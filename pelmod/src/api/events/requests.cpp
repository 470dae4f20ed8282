/*
 * Reads an acknowledge body, taking a blank one as the defaults.
 */
#include "api/events/requests.h"

#include <algorithm>

#include <fmt/format.h>

namespace pelmod::api {

Checked<AckBody> ack_body(std::string_view body) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  // Also true for an empty body, which would be an error as JSON.
  if (std::ranges::all_of(body, blank)) return AckBody{};
  auto read = pelmo_core::json::read<AckBody>(body);
  if (!read) return std::unexpected(ApiError(400, fmt::format("acknowledgement: {}", read.error().to_string())));
  return std::move(*read);
}

}  // namespace pelmod::api
