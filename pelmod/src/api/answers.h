#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "frame/helpers.h"
#include "frame/http.h"
#include "frame/json_answer.h"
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

// The answer marked so that no cache keeps it: for answers that carry a secret.
Response no_store(Response response);

// GET and PUT /api/ui-settings: the record's answer, or the error.
Checked<Response> write_ui_settings(Checked<UiSettings> result);

}  // namespace pelmod::api
