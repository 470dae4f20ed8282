/*
 * Turns parts of a request into typed values, or into plain-text refusals. The number readers
 * check the parameter count first, then pass each raw segment through segment_number, which
 * decodes, checks and parses it. The body readers go by body_state, and json_body_text puts a
 * content-type test in front of body_text. json_refusal serves the step after that, when the text
 * was read but did not bind to a record.
 */
#include "frame/extract.h"

#include <limits>

#include <fmt/format.h>

#include "base/text.h"
#include "frame/decode.h"

namespace pelmod::api {
namespace {

ApiError invalid_url(std::string_view reason) { return ApiError::text(400, fmt::format("Invalid URL: {}", reason)); }

// The number of one segment, with the refusal that `name_part` ("`id`" or
// "value at index 1") and the type word complete.
template <class T>
Checked<T> segment_number(const std::string& key, const std::string& raw, std::string_view name_part,
                            std::string_view type_word) {
  // The false keeps a "+" as it is, so "+7" reaches the parser with its sign; the query reader
  // passes true instead. Decoding comes before the UTF-8 check because an escape such as %FF can
  // yield bytes that are not valid text, and the refusal below quotes the decoded text.
  std::string text = percent_decode(raw, false);
  if (!pelmo_core::text::is_utf8(text)) return std::unexpected(invalid_url(fmt::format("Invalid UTF-8 in `{}`", key)));
  bool ok = false;
  T value{};
  if constexpr (std::is_signed_v<T>) {
    auto n = parse_signed(text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    if (n) value = static_cast<T>(*n);
    ok = n.has_value();
  } else {
    auto n = parse_unsigned(text, std::numeric_limits<T>::max());
    if (n) value = static_cast<T>(*n);
    ok = n.has_value();
  }
  if (!ok) {
    return std::unexpected(
        invalid_url(fmt::format("Cannot parse {} with value `{}` to a `{}`", name_part, text, type_word)));
  }
  return value;
}

template <class T>
Checked<T> single_param(const Request& request, std::string_view type_word) {
  if (request.params.size() != 1) {
    return std::unexpected(invalid_url(fmt::format("Wrong number of path arguments. Expected 1 but got {}",
                                                   request.params.size())));
  }
  const auto& [key, raw] = request.params.front();
  return segment_number<T>(key, raw, fmt::format("`{}`", key), type_word);
}

// Parameters are cut off before the comparison: "application/problem+json; charset=utf-8" becomes
// "application/problem+json", which splits into "application" and "problem+json" and passes by its
// suffix. A missing header is not JSON.
bool is_json_content_type(const std::string* value) {
  if (value == nullptr) return false;
  std::string_view mime = *value;
  mime = mime.substr(0, mime.find(';'));
  while (!mime.empty() && (mime.back() == ' ' || mime.back() == '\t')) mime.remove_suffix(1);
  while (!mime.empty() && (mime.front() == ' ' || mime.front() == '\t')) mime.remove_prefix(1);
  std::size_t slash = mime.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = mime.substr(0, slash);
  std::string_view subtype = mime.substr(slash + 1);
  if (subtype.find_first_of(" \t/") != std::string_view::npos) return false;
  if (!equals_ignoring_case(type, "application")) return false;
  if (equals_ignoring_case(subtype, "json")) return true;
  // The size must exceed five so that a bare "+json" with nothing before the plus is refused; the
  // test also keeps the subtraction from wrapping.
  return subtype.size() > 5 && equals_ignoring_case(subtype.substr(subtype.size() - 5), "+json");
}

}  // namespace

Checked<auth::Principal> principal(const Request& request) {
  if (!request.principal) {
    return std::unexpected(
        ApiError::text(500, "Missing request extension: Extension of type `pelmod::auth::Principal` was not found."));
  }
  return *request.principal;
}

Checked<std::uint32_t> path_u32(const Request& request) { return single_param<std::uint32_t>(request, "u32"); }

Checked<std::uint64_t> path_u64(const Request& request) { return single_param<std::uint64_t>(request, "u64"); }

Checked<std::int64_t> path_i64(const Request& request) { return single_param<std::int64_t>(request, "i64"); }

Checked<std::pair<std::uint32_t, std::uint32_t>> path_u32_pair(const Request& request) {
  if (request.params.size() != 2) {
    return std::unexpected(invalid_url(fmt::format("Wrong number of path arguments. Expected 2 but got {}",
                                                   request.params.size())));
  }
  std::uint32_t values[2] = {0, 0};
  // The first segment that fails ends the loop, so with "3" and "x" the refusal names index 1 and
  // the 3 is dropped.
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& [key, raw] = request.params[i];
    auto n = segment_number<std::uint32_t>(key, raw, fmt::format("value at index {}", i), "u32");
    if (!n) return std::unexpected(n.error());
    values[i] = *n;
  }
  return std::pair{values[0], values[1]};
}

// The content type is tested first, so a body that is both oversized and of the wrong type gets
// 415, not 413.
Checked<std::string_view> json_body_text(const Request& request) {
  if (!is_json_content_type(request.header("content-type"))) {
    return std::unexpected(ApiError::text(415, "Expected request with `Content-Type: application/json`"));
  }
  return body_text(request);
}

// The view points into request.body, so the request must outlive it and its body must stay
// unchanged meanwhile.
Checked<std::string_view> body_text(const Request& request) {
  switch (request.body_state) {
    case BodyState::Read:
      return std::string_view(request.body);
    case BodyState::TooLarge:
      return std::unexpected(ApiError::text(413, "Failed to buffer the request body: length limit exceeded"));
    case BodyState::Failed:
      return std::unexpected(ApiError::text(400, fmt::format("Failed to buffer the request body: {}", request.body_failure)));
  }
  return std::unexpected(ApiError::empty(500));
}

ApiError json_refusal(const pelmo_core::json::ReadError& error) {
  if (error.category == pelmo_core::json::Category::Data) {
    return ApiError::text(422, fmt::format("Failed to deserialize the JSON body into the target type: {}", error.to_string()));
  }
  return ApiError::text(400, fmt::format("Failed to parse the request body as JSON: {}", error.to_string()));
}

}  // namespace pelmod::api
