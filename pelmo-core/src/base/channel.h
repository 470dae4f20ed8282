#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace pelmo_core {

// An unbounded multi-producer queue between threads. Every send runs the wake-up
// hook after the value is queued, so a receiver that sleeps in a poller (an
// eventfd, an epoll wait) learns of it; receivers that block use recv_for.
// Share one channel by std::shared_ptr between its senders and its receiver.
template <class T>
class Channel {
 public:
  using Wake = std::function<void()>;

  explicit Channel(Wake wake = {}) : wake_(std::move(wake)) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues `value`; false (and nothing queued) once the channel is closed.
  bool send(T value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      queue_.push_back(std::move(value));
    }
    ready_.notify_one();
    if (wake_) wake_();
    return true;
  }

  // Queues every value of `values` in order with one lock and one wake-up, and
  // empties `values`; false (and nothing queued) once the channel is closed.
  template <class Container>
  bool send_all(Container& values) {
    if (values.empty()) return !closed();
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      for (auto& value : values) queue_.push_back(std::move(value));
    }
    values.clear();
    ready_.notify_one();
    if (wake_) wake_();
    return true;
  }

  std::optional<T> try_recv() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    T value = std::move(queue_.front());
    queue_.pop_front();
    return value;
  }

  // Everything queued so far, oldest first, in one step.
  std::deque<T> drain() {
    std::deque<T> out;
    std::lock_guard lock(mutex_);
    out.swap(queue_);
    return out;
  }

  // Waits up to `timeout` for a value; nothing on time-out or when closed and empty.
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return std::nullopt;
    T value = std::move(queue_.front());
    queue_.pop_front();
    return value;
  }

  // Waits for a value; nothing once the channel is closed and empty.
  std::optional<T> recv() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return std::nullopt;
    T value = std::move(queue_.front());
    queue_.pop_front();
    return value;
  }

  // Refuses further sends; values already queued can still be received.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
    if (wake_) wake_();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> queue_;
  bool closed_ = false;
  Wake wake_;  // runs on the sender's thread, outside the lock
};

}  // namespace pelmo_core
