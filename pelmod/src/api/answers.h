#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "api/helpers.h"
#include "api/http.h"
#include "json/bind.h"
#include "json/writer.h"

// The JSON records the API answers with, written from their record tables
// (json/bind.h) into the answer's buffer. Every key of a record is always
// written, in its fixed order; an absent optional value is null, a non-finite
// float too (the writer's number forms). Nothing here fails: every text is
// valid UTF-8 once written and every number has a written form.
namespace pelmod::api {

using pelmo_core::json::Writer;

// The two labels of the shared UI settings; the handlers fill both.
struct UiSettings {
  std::optional<std::string> regions_label;
  std::optional<std::string> sites_label;
};

// Answer building: a record written by `write(Writer&)` into a fresh buffer
// as the body of an "application/json" answer of `status`.
template <class F>
Response json_answer(std::uint16_t status, F&& write) {
  std::string body;
  body.reserve(128);
  Writer w(body);
  std::forward<F>(write)(w);
  return Response::json(status, std::move(body));
}

// `value` (a record, a list of records, ...) in its JSON form as the body of
// an "application/json" answer of `status`.
template <class T>
Response record_answer(std::uint16_t status, const T& value) {
  return json_answer(status, [&](Writer& w) { pelmo_core::json::write(w, value); });
}

// The answer marked so that no cache keeps it: for answers that carry a secret.
Response no_store(Response response);

// An error result as its answer, else the answer itself.
Response answer(Checked<Response> result);

// GET and PUT /api/ui-settings: the record's answer, or the error's.
Response write_ui_settings(Checked<UiSettings> result);

}  // namespace pelmod::api
