/*
 * Passes a single process-wide turn from holder to holder, using a flag and a queue of callbacks
 * under one mutex. A waiter takes the turn at once when it is free, or queues a callback that
 * resumes its coroutine. Releasing a held turn calls the oldest callback, or clears the flag when
 * none waits; callbacks run after the lock is dropped.
 */
#include "update/install_turn.h"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pelmo_desktop::update {
namespace {

struct Gate {
  std::mutex mutex;
  bool busy = false;
  std::deque<std::function<void()>> waiting;  // each resumes one waiter
};

Gate& gate() {
  // Never destroyed: runtime threads may still install while the process exits.
  static Gate* const g = std::make_unique<Gate>().release();
  return *g;
}

}  // namespace

InstallTurn& InstallTurn::operator=(InstallTurn&& other) noexcept {
  if (this != &other) {
    release();
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

void InstallTurn::release() {
  // Clearing held_ first makes a second release, or one on a moved-from turn, do nothing.
  if (!std::exchange(held_, false)) return;
  std::function<void()> next;
  {
    std::lock_guard lock(gate().mutex);
    if (gate().waiting.empty()) {
      gate().busy = false;
      return;
    }
    next = std::move(gate().waiting.front());
    gate().waiting.pop_front();
  }
  next();  // the turn passes on without being free in between
}

boost::asio::awaitable<InstallTurn> wait_for_install_turn() {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(InstallTurn)>(
      [](auto handler) {
        auto executor = boost::asio::get_associated_executor(handler);
        // std::function needs a copyable target and the handler can only be moved, so the callback
        // shares it through a pointer.
        auto waiter = std::make_shared<decltype(handler)>(std::move(handler));
        auto resume = [waiter, executor] {
          boost::asio::post(executor, [waiter]() mutable { std::move(*waiter)(InstallTurn(true)); });
        };
        std::unique_lock lock(gate().mutex);
        if (gate().busy) {
          gate().waiting.push_back(std::move(resume));
          return;
        }
        gate().busy = true;
        lock.unlock();
        resume();
      },
      boost::asio::use_awaitable);
}

}  // namespace pelmo_desktop::update
