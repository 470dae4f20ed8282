/*
 * Sees to it that a request gets one answer: a sink still unused at destruction or assignment is
 * sent an empty 500.
 */
#include "api/handler.h"

namespace pelmod::api {

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    if (sink_) sink_(Response::empty(500));
    sink_ = std::exchange(other.sink_, nullptr);
  }
  return *this;
}

Reply::~Reply() {
  if (sink_) sink_(Response::empty(500));
}

void Reply::operator()(Response response) {
  if (!sink_) return;
  // Emptied before the call, so a second answer finds no sink.
  auto sink = std::exchange(sink_, nullptr);
  sink(std::move(response));
}

}  // namespace pelmod::api
