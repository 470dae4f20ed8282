/*
 * Moves waiting work off the calling thread, to the pool installed on that thread or, without one,
 * to a detached thread. The pool is looked up when a wrapped handler is called, not when it is
 * built, and one handler object serves all its calls, possibly at once.
 */
#include "frame/blocking.h"

#include <exception>
#include <memory>

#include "base/log.h"
#include "base/thread.h"
#include "state/server_log.h"

namespace pelmod::api {
namespace {

thread_local const BlockingPool* current_pool = nullptr;

}  // namespace

void run_blocking_job(std::move_only_function<void()>& job) {
  // An exception that left a thread's function would end the process.
  try {
    job();
  } catch (const std::exception& e) {
    server::logger().error("blocking task failed: {}", e.what());
  } catch (...) {
    server::logger().error("blocking task failed");
  }
}

void set_blocking_pool(const BlockingPool* pool) { current_pool = pool; }

void spawn_blocking(std::move_only_function<void()> job) {
  if (current_pool != nullptr) {
    (*current_pool)([job = std::move(job)]() mutable { run_blocking_job(job); });
    return;
  }
  auto shared = std::make_shared<std::move_only_function<void()>>(std::move(job));
  auto thread = pelmo_core::spawn_named("pelmo-api-block", [shared] { run_blocking_job(*shared); });
  if (thread) {
    thread->detach();
  } else {
    // The job never ran; it is dropped, and only this log line tells of it.
    server::logger().error("blocking task: {}", thread.error().to_string());
  }
}

Handler on_blocking_pool(Handler handler) {
  auto shared = std::make_shared<const Handler>(std::move(handler));
  return [shared](Request request, Reply reply) {
    spawn_blocking([shared, request = std::move(request), reply = std::move(reply)]() mutable {
      (*shared)(std::move(request), std::move(reply));
    });
  };
}

}  // namespace pelmod::api
