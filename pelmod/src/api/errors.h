#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api/http.h"
#include "base/error.h"
#include "store/store_error.h"

namespace pelmod::api {

// A refusal or failure as the client sees it: an HTTP status and the sentence
// of the answer's one member "error".
struct ApiError {
  std::string message;
  std::uint16_t status = 500;

  ApiError(std::uint16_t status, std::string_view message) : message(message), status(status) {}

  // 500 with `error`'s own message; its causes are not shown.
  static ApiError internal(const pelmo_core::Error& error);

  // The status with "application/json" and the compact body {"error": message}.
  Response into_response() const;
};

// A store failure as an answer: an address that does not parse is 400
// "invalid address {}: use an IPv4 or IPv6 address"; a database or JSON
// failure is 500 "database: {}" or "json: {}".
ApiError store_error(const pelmo_core::store::StoreError& error);

}  // namespace pelmod::api
