#include "frame/handler.h"

#include "frame/errors.h"

namespace pelmod::api {
namespace {

// What a client gets from a handler or task that ended without answering.
Response unanswered() { return ApiError(500, "The server could not finish this request.").into_response(); }

}  // namespace

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    if (sink_) sink_(unanswered());
    sink_ = std::exchange(other.sink_, nullptr);
  }
  return *this;
}

Reply::~Reply() {
  if (sink_) sink_(unanswered());
}

void Reply::operator()(Checked<Response> result) {
  (*this)(result ? std::move(*result) : result.error().into_response());
}

void Reply::operator()(Response response) {
  if (!sink_) return;
  auto sink = std::exchange(sink_, nullptr);
  sink(std::move(response));
}

}  // namespace pelmod::api
