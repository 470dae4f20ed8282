#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "frame/http.h"
#include "json/bind.h"
#include "json/writer.h"

namespace pelmod::api {

// Answer building: a record written by `write(Writer&)` into a fresh buffer
// as the body of an "application/json" answer of `status`.
template <class F>
Response json_answer(std::uint16_t status, F&& write) {
  std::string body;
  body.reserve(128);
  pelmo_core::json::Writer w(body);
  std::forward<F>(write)(w);
  return Response::json(status, std::move(body));
}

// `value` (a record, a list of records, ...) in its JSON form, from its
// record table, as the body of an "application/json" answer of `status`.
template <class T>
Response record_answer(std::uint16_t status, const T& value) {
  return json_answer(status, [&](pelmo_core::json::Writer& w) { pelmo_core::json::write(w, value); });
}

}  // namespace pelmod::api
