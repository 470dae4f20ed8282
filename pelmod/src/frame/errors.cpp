/*
 * Builds the API's error values and turns them into answers. Each starts in the JSON form the
 * constructor leaves, and text and empty switch it to another; into_response then picks the body
 * by that form. Store failures are sorted here into the client's fault or the server's.
 */
#include "frame/errors.h"

#include <string_view>
#include <tuple>
#include <utility>

#include "json/bind.h"

namespace pelmod::api {
namespace {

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

ApiError ApiError::text(std::uint16_t status, std::string_view message) {
  ApiError error(status, message);
  error.form = Form::Text;
  return error;
}

ApiError ApiError::empty(std::uint16_t status) {
  ApiError error(status, "");
  error.form = Form::Empty;
  return error;
}

// JSON is what remains after the two tests. ErrorBody only views message, which is enough because
// to_json runs while this error is still alive.
Response ApiError::into_response() const {
  if (form == Form::Text) return Response::text(status, message);
  if (form == Form::Empty) return Response::empty(status);
  return Response::json(status, pelmo_core::json::to_json(ErrorBody{message}));
}

std::unexpected<ApiError> refuse(std::uint16_t status, std::string_view message) {
  return std::unexpected(ApiError(status, message));
}

ApiError store_error(const pelmo_core::store::StoreError& error) {
  using Kind = pelmo_core::store::StoreError::Kind;
  return ApiError(error.kind() == Kind::Address ? 400 : 500, error.message());
}

}  // namespace pelmod::api
