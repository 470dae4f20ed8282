#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <utility>

#include "auth/principal.h"
#include "frame/errors.h"
#include "frame/http.h"
#include "json/bind.h"

// The inputs a handler takes from its request, each with the refusal the
// client gets when it cannot be had. A handler takes them in this order:
// principal, path parameters, query (query.h), JSON body last; the first that
// fails is the answer. Every refusal here is plain text.
namespace pelmod::api {

// The caller the guard attached; 500 when there is none (never behind the guard).
Checked<auth::Principal> principal(const Request& request);

// The route's one path parameter as a number of that width; the segment is
// percent-decoded and takes decimal digits after an optional "+" (and "-" for
// the signed form). 400 "Invalid URL: Cannot parse `{name}` with value `{text}`
// to a `u32`" (or "u64", "i64"), or "Invalid URL: Invalid UTF-8 in `{name}`".
Checked<std::uint32_t> path_u32(const Request& request);
Checked<std::uint64_t> path_u64(const Request& request);
Checked<std::int64_t> path_i64(const Request& request);

// The route's two path parameters as a pair, in path order; a refusal names the
// position: "Invalid URL: Cannot parse value at index {i} with value `{text}` to a `u32`".
Checked<std::pair<std::uint32_t, std::uint32_t>> path_u32_pair(const Request& request);

// The request body, whatever its content type, once it was read whole: 413
// and 400 as json_body_text says.
Checked<std::string_view> body_text(const Request& request);

// The request body, once it is known to be JSON that was read whole: 415
// "Expected request with `Content-Type: application/json`" unless the content
// type is application/json or application/*+json (parameters allowed); 413
// "Failed to buffer the request body: length limit exceeded" past the limit;
// 400 "Failed to buffer the request body: {reason}" when reading failed.
Checked<std::string_view> json_body_text(const Request& request);

// The answer to a body that did not read as the record: 400 "Failed to parse
// the request body as JSON: {reason}" for text that is not JSON (or ends early
// or goes on after the value), 422 "Failed to deserialize the JSON body into
// the target type: {reason}" for JSON that does not fit.
ApiError json_refusal(const pelmo_core::json::ReadError& error);

// The body as a T, by the binder's rules.
template <class T>
Checked<T> json_body(const Request& request) {
  auto text = json_body_text(request);
  if (!text) return std::unexpected(text.error());
  auto value = pelmo_core::json::read<T>(*text);
  if (!value) return std::unexpected(json_refusal(value.error()));
  return std::move(*value);
}

}  // namespace pelmod::api
