#include "api/answers.h"

#include "api/maps/requests.h"

namespace pelmod::api {

Response no_store(Response response) { return std::move(response.with_header("cache-control", "no-store")); }

Response answer(Checked<Response> result) {
  if (!result) return result.error().into_response();
  return std::move(*result);
}

Response write_ui_settings(Checked<UiSettings> result) {
  if (!result) return result.error().into_response();
  return record_answer(200, *result);
}

}  // namespace pelmod::api
