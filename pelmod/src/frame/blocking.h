#pragma once

#include <functional>

#include "frame/handler.h"

namespace pelmod::api {

// Where a thread of the API's runtime sends work that waits (file reads, the
// engine's answers), so that the runtime's workers stay free. The runtime
// installs its pool on each of its threads.
using BlockingPool = std::function<void(std::move_only_function<void()>)>;

// Makes `pool` the calling thread's blocking pool; it must outlive the thread.
void set_blocking_pool(const BlockingPool* pool);

// Runs `job` where it is called; what it throws is logged and dropped.
void run_blocking_job(std::move_only_function<void()>& job);

// `handler` run on the blocking pool of the thread that calls it: for routes
// that wait for the store or the engine, or write long answers, so that the
// runtime's workers stay free for the requests that never wait.
Handler on_blocking_pool(Handler handler);

// Runs `job` on the calling thread's blocking pool; on a thread without one,
// on a thread of its own. A job that throws is logged and dropped.
void spawn_blocking(std::move_only_function<void()> job);

}  // namespace pelmod::api
