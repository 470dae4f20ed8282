#include "server/runtime.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/log.h"
#include "base/thread.h"
#include "frame/blocking.h"
#include "server/owed_replies.h"
#include "state/server_log.h"

namespace pelmod::server {
namespace {

namespace asio = boost::asio;
using Guard = asio::executor_work_guard<asio::io_context::executor_type>;

// How long a destroyed runtime waits for its stoppable tasks to end.
constexpr auto kTaskEndLimit = std::chrono::seconds(5);
// How long it waits for the replies that other threads hold (a queue of
// password checks takes seconds).
constexpr auto kOwedLimit = std::chrono::seconds(60);

// Runs `context` until it is stopped; a handler that throws is logged and the
// loop goes on.
void run_loop(asio::io_context& context, const api::BlockingPool* pool) {
  api::set_blocking_pool(pool);
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      logger().error("API task failed: {}", e.what());
    } catch (...) {
      logger().error("API task failed");
    }
  }
}

}  // namespace

// Before the workers' context goes (it is declared first, so it ends last),
// waits for the replies still owed on it, which other threads may hold.
struct OwedWait {
  asio::io_context& context;
  ~OwedWait() {
    if (!asio::use_service<OwedReplies>(context).wait_none(kOwedLimit)) {
      logger().error("API replies still owed when the runtime ended");
    }
  }
};

struct ApiRuntime::Impl {
  asio::io_context workers;
  // After the blocking context: its jobs not yet run hold replies too.
  OwedWait owed{workers};
  asio::io_context blocking;
  std::optional<Guard> workers_busy{workers.get_executor()};    // keeps run() from returning while idle
  std::optional<Guard> blocking_busy{blocking.get_executor()};
  std::vector<pelmo_core::NamedThread> threads;
  api::BlockingPool pool{[this](std::move_only_function<void()> job) { asio::post(blocking, std::move(job)); }};

  // A stoppable task's signal, and the strand it is emitted on.
  struct Stop {
    asio::cancellation_signal signal;
    asio::any_io_executor strand;
  };

  std::mutex tasks_mutex;
  std::condition_variable tasks_changed;
  std::list<Stop> stops;       // guarded by tasks_mutex; a list keeps slots in place
  std::size_t live_tasks = 0;  // guarded by tasks_mutex

  // Cancels the stoppable tasks on their own strands and gives them a moment to end.
  void end_tasks() {
    std::unique_lock lock(tasks_mutex);
    if (live_tasks == 0) return;
    for (Stop& stop : stops) {
      asio::post(stop.strand, [&stop] { stop.signal.emit(asio::cancellation_type::terminal); });
    }
    if (!tasks_changed.wait_for(lock, kTaskEndLimit, [this] { return live_tasks == 0; })) {
      logger().error("API tasks still running when the runtime ended");
    }
  }

  void stop() {
    end_tasks();
    workers.stop();
    blocking.stop();
    for (auto& t : threads) t.join();
    threads.clear();
  }
};

ApiRuntime::ApiRuntime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ApiRuntime::~ApiRuntime() { impl_->stop(); }

pelmo_core::Result<std::unique_ptr<ApiRuntime>> ApiRuntime::start(std::size_t workers, std::size_t blocking_threads) {
  std::unique_ptr<ApiRuntime> runtime(new ApiRuntime(std::make_unique<Impl>()));
  Impl& impl = *runtime->impl_;
  for (std::size_t i = 0; i < workers + blocking_threads; ++i) {
    asio::io_context& context = i < workers ? impl.workers : impl.blocking;
    auto thread = pelmo_core::spawn_named(i < workers ? "pelmo-api-work" : "pelmo-api-block",
                                          [&context, &impl] { run_loop(context, &impl.pool); });
    if (!thread) return pelmo_core::fail(thread.error().context("start API runtime"));
    impl.threads.push_back(std::move(*thread));
  }
  return runtime;
}

asio::io_context& ApiRuntime::context() { return impl_->workers; }

void ApiRuntime::spawn_blocking(std::move_only_function<void()> job) {
  asio::post(impl_->blocking, [job = std::move(job)]() mutable { api::run_blocking_job(job); });
}

asio::cancellation_slot ApiRuntime::stop_slot(const asio::any_io_executor& task_executor) {
  std::lock_guard lock(impl_->tasks_mutex);
  ++impl_->live_tasks;
  Impl::Stop& stop = impl_->stops.emplace_back();
  stop.strand = task_executor;
  return stop.signal.slot();
}

void ApiRuntime::task_ended() {
  std::lock_guard lock(impl_->tasks_mutex);
  --impl_->live_tasks;
  impl_->tasks_changed.notify_all();
}

void spawn_blocking(std::move_only_function<void()> job) { api::spawn_blocking(std::move(job)); }

}  // namespace pelmod::server
