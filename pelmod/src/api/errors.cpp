/*
 * Turns failures into HTTP answers: store_error and internal pick a status and keep the error's
 * message, and into_response wraps that message as the JSON body.
 */
#include "api/errors.h"

#include <string_view>
#include <tuple>

#include "json/bind.h"

namespace pelmod::api {
namespace {

// Only a view of the message, so it must be written out while the ApiError lives.
struct ErrorBody {
  std::string_view error;
};

}  // namespace
}  // namespace pelmod::api

template <>
struct pelmo_core::json::Record<pelmod::api::ErrorBody> {
  using R = pelmod::api::ErrorBody;
  static constexpr std::string_view name = "ErrorBody";
  static constexpr auto fields = std::tuple{required("error", &R::error)};
};

namespace pelmod::api {

ApiError ApiError::internal(const pelmo_core::Error& error) { return ApiError(500, error.message()); }

Response ApiError::into_response() const {
  return Response::json(status, pelmo_core::json::to_json(ErrorBody{message}));
}

ApiError store_error(const pelmo_core::store::StoreError& error) {
  using Kind = pelmo_core::store::StoreError::Kind;
  // Only an address is the client's to correct; the other kinds are 500.
  return ApiError(error.kind() == Kind::Address ? 400 : 500, error.message());
}

}  // namespace pelmod::api
