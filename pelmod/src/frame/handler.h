#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "frame/errors.h"
#include "frame/http.h"

namespace pelmod::api {

// The one-shot way back from a handler to the connection that asked. It may be
// called from any thread (a handler that waits hands it to a blocking task);
// the answer is delivered on the connection's own executor. A Reply that goes
// away unanswered (its handler or blocking task failed) answers 500 with the
// JSON error body "The server could not finish this request.", so a faulty
// handler never leaves a client hanging.
class Reply {
 public:
  using Sink = std::move_only_function<void(Response)>;

  explicit Reply(Sink sink) : sink_(std::move(sink)) {}
  Reply(Reply&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}
  Reply& operator=(Reply&& other) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  // Delivers the answer; later calls do nothing.
  void operator()(Response response);
  // Delivers the answer, or the answer of the refusal (ApiError::into_response).
  void operator()(Checked<Response> result);

 private:
  Sink sink_;  // empty once answered
};

// A route's handler: takes the request (its body read, its principal attached)
// and answers through the Reply, now or later.
using Handler = std::function<void(Request, Reply)>;

// A handler that answers at once: `f` takes the request and returns the answer,
// or a Checked<Response> whose refusal becomes the answer.
template <class F>
Handler answer_now(F f) {
  return [f = std::move(f)](Request request, Reply reply) { reply(f(request)); };
}

// A handler that answers at once from a share of `state` and the request.
template <class State, class F>
Handler bound(const State& state, F f) {
  return answer_now([state, f](const Request& request) { return f(state, request); });
}

}  // namespace pelmod::api
