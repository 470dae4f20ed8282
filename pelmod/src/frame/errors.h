#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "frame/http.h"
#include "store/store_error.h"

namespace pelmod::api {

// A refusal or failure as the client sees it: an HTTP status and the sentence
// of the answer's one member "error". The refusals of the request frame
// (extract.h, query.h) keep the plain-text form clients already read.
struct ApiError {
  enum class Form : std::uint8_t {
    Json,   // {"error": message} as "application/json"
    Text,   // the message as "text/plain; charset=utf-8"
    Empty,  // no body and no content type
  };

  std::string message;
  std::uint16_t status = 500;
  Form form = Form::Json;

  ApiError(std::uint16_t status, std::string_view message) : message(message), status(status) {}

  // 500 with `error`'s own message; its causes are not shown.
  static ApiError internal(const pelmo_core::Error& error);
  // The message as the whole plain-text body.
  static ApiError text(std::uint16_t status, std::string_view message);
  // The status alone.
  static ApiError empty(std::uint16_t status);

  // The answer: the status and the body of the form.
  Response into_response() const;
};

// What a handler's steps give: the value, or the refusal that ends the request.
template <class T>
using Checked = std::expected<T, ApiError>;

// A new refusal as a handler returns it: the JSON form of `status` and `message`.
std::unexpected<ApiError> refuse(std::uint16_t status, std::string_view message);

// A store failure as an answer: an address that does not parse is 400
// "invalid address {}: use an IPv4 or IPv6 address"; a database or JSON
// failure is 500 "database: {}" or "json: {}".
ApiError store_error(const pelmo_core::store::StoreError& error);

}  // namespace pelmod::api
