/*
 * Adds the no-store header to a response, and turns a settings result into a 200 answer or its
 * error.
 */
#include "api/answers.h"

#include "api/maps/requests.h"

namespace pelmod::api {

Response no_store(Response response) { return std::move(response.with_header("cache-control", "no-store")); }

Checked<Response> write_ui_settings(Checked<UiSettings> result) {
  if (!result) return std::unexpected(result.error());
  return record_answer(200, *result);
}

}  // namespace pelmod::api
