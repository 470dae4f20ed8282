#include "api/errors.h"

#include "json/writer.h"

namespace pelmod::api {

ApiError ApiError::internal(const pelmo_core::Error& error) { return ApiError(500, error.message()); }

Response ApiError::into_response() const {
  std::string body = "{\"error\":";
  pelmo_core::json::append_string(body, message);
  body += '}';
  return Response::json(status, std::move(body));
}

ApiError store_error(const pelmo_core::store::StoreError& error) {
  using Kind = pelmo_core::store::StoreError::Kind;
  return ApiError(error.kind() == Kind::Address ? 400 : 500, error.message());
}

}  // namespace pelmod::api
