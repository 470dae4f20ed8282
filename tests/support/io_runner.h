#pragma once

#include <future>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace pelmo_test {

// An asynchronous runtime on its own threads (two, like the daemon's), for
// tests that drive coroutines from the test thread. Make it before the objects
// whose sockets live on it, so that it ends after them.
class IoRunner {
 public:
  explicit IoRunner(int threads = 2);
  ~IoRunner();
  IoRunner(const IoRunner&) = delete;
  IoRunner& operator=(const IoRunner&) = delete;

  boost::asio::io_context& context() { return context_; }
  boost::asio::any_io_executor executor() { return context_.get_executor(); }

  // Runs `task` on the runtime and waits for its result.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    std::promise<T> promise;
    auto future = promise.get_future();
    boost::asio::co_spawn(context_, deliver(std::move(task), &promise), [&promise](std::exception_ptr e) {
      if (e) promise.set_exception(e);
    });
    return future.get();
  }

  // Starts `task` on the runtime without waiting for it.
  void spawn(boost::asio::awaitable<void> task) {
    boost::asio::co_spawn(context_, std::move(task), boost::asio::detached);
  }

  // Stops the threads; tasks still waiting stay until the runtime goes away.
  void stop();

 private:
  template <class T>
  static boost::asio::awaitable<void> deliver(boost::asio::awaitable<T> task, std::promise<T>* out) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      out->set_value();
    } else {
      out->set_value(co_await std::move(task));
    }
  }

  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Stops `io` when it goes away. Declare it after the objects that spawned
// tasks point at, so that no task runs while those objects are destroyed.
class StopFirst {
 public:
  explicit StopFirst(IoRunner& io) : io_(io) {}
  ~StopFirst() { io_.stop(); }
  StopFirst(const StopFirst&) = delete;
  StopFirst& operator=(const StopFirst&) = delete;

 private:
  IoRunner& io_;
};

}  // namespace pelmo_test
