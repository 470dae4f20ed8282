#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "base/error.h"

namespace boost::asio {
class io_context;
class cancellation_slot;
}  // namespace boost::asio

namespace pelmod::server {

// The API's asynchronous runtime: worker threads ("pelmo-api-work") that run
// the listeners, connections and handlers, and a pool of threads
// ("pelmo-api-block") for work that waits (series files, engine answers).
// Destroying it (a stopped serve, tests) first asks the tasks started with a
// stop slot to end, waits a little for them, then stops its threads, joins
// them and drops every connection and task still open.
class ApiRuntime {
 public:
  static constexpr std::size_t kWorkers = 2;
  static constexpr std::size_t kBlockingThreads = 8;

  // Fails when a thread cannot be started.
  static pelmo_core::Result<std::unique_ptr<ApiRuntime>> start(std::size_t workers = kWorkers,
                                                               std::size_t blocking_threads = kBlockingThreads);
  ~ApiRuntime();
  ApiRuntime(const ApiRuntime&) = delete;
  ApiRuntime& operator=(const ApiRuntime&) = delete;

  // The context the workers run; tasks are started on it.
  boost::asio::io_context& context();

  // Runs `job` on one of the blocking threads.
  void spawn_blocking(std::move_only_function<void()> job);

  // For a long-running task: a slot that gets a terminal cancellation when the
  // runtime is being destroyed, emitted through `task_executor`, the strand
  // the task runs on (a slot and what the task does with it must never run on
  // two threads at once). The task calls `task_ended` once it has ended.
  boost::asio::cancellation_slot stop_slot(const boost::asio::any_io_executor& task_executor);
  void task_ended();

  struct Impl;

 private:
  explicit ApiRuntime(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Runs `job` on the blocking pool of the runtime whose thread calls it (a
// handler's worker, or a blocking task). Called from any other thread, the
// job gets a thread of its own. A job that throws is logged and dropped.
void spawn_blocking(std::move_only_function<void()> job);

}  // namespace pelmod::server
