#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace pelmo_core::engine {
namespace detail {

template <class T>
struct ReplySlot {
  std::mutex mutex;
  std::condition_variable settled_cv;
  std::optional<T> value;  // guarded by mutex
  bool settled = false;    // guarded by mutex: answered, or the sender is gone

  void settle(std::optional<T> answer) {
    {
      std::lock_guard lock(mutex);
      if (settled) return;
      value = std::move(answer);
      settled = true;
    }
    settled_cv.notify_all();
  }
};

}  // namespace detail

// The sending end of a channel that carries at most one answer. Sending never
// blocks; an answer whose receiver has gone is dropped. Destroying the sender
// unanswered lets the receiver stop waiting at once.
template <class T>
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<detail::ReplySlot<T>> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      abandon();
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender() { abandon(); }

  void send(T answer) {
    if (!slot_) return;
    slot_->settle(std::move(answer));
    slot_.reset();
  }

 private:
  void abandon() {
    if (slot_) slot_->settle(std::nullopt);
    slot_.reset();
  }

  std::shared_ptr<detail::ReplySlot<T>> slot_;
};

// The receiving end: waits for the one answer.
template <class T>
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<detail::ReplySlot<T>> slot) : slot_(std::move(slot)) {}

  // The answer, or none when `timeout` passed first or the sender was
  // destroyed without answering.
  template <class Rep, class Period>
  std::optional<T> wait_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(slot_->mutex);
    slot_->settled_cv.wait_for(lock, timeout, [&] { return slot_->settled; });
    return std::move(slot_->value);
  }

 private:
  std::shared_ptr<detail::ReplySlot<T>> slot_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> reply_channel() {
  auto slot = std::make_shared<detail::ReplySlot<T>>();
  return {ReplySender<T>(slot), ReplyReceiver<T>(slot)};
}

}  // namespace pelmo_core::engine
