#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "frame/errors.h"
#include "frame/helpers.h"
#include "json/bind.h"

// The body of the acknowledge routes, read by the binder's rules
// (device_requests.h) but without any content-type rule.
namespace pelmod::api {

struct AckBody {
  std::optional<std::vector<std::uint32_t>> devices;  // absent: every device; empty: none
  std::string note;                                    // as sent
};

// The body as an AckBody: empty or only ASCII white space is the default
// record; anything else is one JSON value holding it, else 400
// "acknowledgement: {the reader's message}".
Checked<AckBody> ack_body(std::string_view body);

}  // namespace pelmod::api

namespace pelmo_core::json {

template <>
struct Record<pelmod::api::AckBody> {
  using R = pelmod::api::AckBody;
  static constexpr std::string_view name = "AckBody";
  static constexpr auto fields = std::tuple{optional("devices", &R::devices), optional("note", &R::note)};
};

}  // namespace pelmo_core::json
