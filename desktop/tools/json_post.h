#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pelmo_desktop::tools {

// How one POST of a JSON body to a daemon ended.
struct PostOutcome {
  // 0 when no answer's head arrived (the address, the name, the connection,
  // the time limit); then `failure` says why.
  long status = 0;
  // The answer's body, whole when `failure` is empty. The caller wipes it when
  // it may hold a secret.
  std::string body;
  // The client's one-line description of what went wrong, empty when nothing did.
  std::string failure;
};

// POSTs `json` to `url` over plain HTTP on a new connection, with the content
// type "application/json; charset=utf-8" and "Authorization: Bearer {}" when
// `bearer` is present and not empty. One time limit covers the whole exchange;
// error statuses are answers; a body longer than `body_limit` is a failure; no
// redirect is followed and nothing is retried. A bearer holding a control
// character is refused before anything is sent. Blocking.
PostOutcome post_json(const std::string& url, const std::optional<std::string>& bearer, std::string_view json,
                      std::chrono::milliseconds time_limit, std::size_t body_limit);

}  // namespace pelmo_desktop::tools
