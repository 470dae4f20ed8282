/*
 * Fans messages out to many receivers through one fixed ring. A send fills a slot and advances
 * `head`; each receiver keeps its own next number, so a slow one loses old messages instead of
 * blocking the sender. Waiting threads are woken by the condition variable and other receivers by
 * their hooks, both after `mutex` is released. A wake hold delays these wake-ups during a burst,
 * and the end of the last sender closes the channel.
 */
#include "state/broadcast.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace pelmod::server {
namespace detail {

struct BroadcastCore {
  // A capacity of 0 becomes 1, since slots are found modulo the ring's size.
  explicit BroadcastCore(std::size_t capacity) : ring(capacity == 0 ? 1 : capacity) {}

  std::mutex mutex;
  std::condition_variable ready;
  // Message n lives in ring[n % ring.size()] until message n + ring.size() replaces it.
  std::vector<LiveText> ring;
  std::uint64_t head = 0;  // sequence number of the next message sent
  std::size_t receivers = 0;
  bool closed = false;
  std::uint64_t next_id = 0;
  std::size_t holds = 0;      // wake holds alive
  std::size_t held_back = 0;  // messages sent under a hold since the last wake-up

  // Kept apart from `mutex` so that a hook may read its receiver.
  std::mutex hooks_mutex;
  std::map<std::uint64_t, std::function<void()>> hooks;

  // Hooks run under `hooks_mutex`, so a hook must not call set_wake or destroy a receiver of this
  // channel: that would lock the same mutex again.
  void run_hooks() {
    std::lock_guard lock(hooks_mutex);
    for (auto& [id, hook] : hooks) hook();
  }
};

// Closes the channel when the last sender copy goes.
struct SenderLife {
  explicit SenderLife(std::shared_ptr<BroadcastCore> c) : core(std::move(c)) {}
  SenderLife(const SenderLife&) = delete;
  SenderLife& operator=(const SenderLife&) = delete;
  ~SenderLife() {
    {
      std::lock_guard lock(core->mutex);
      core->closed = true;
    }
    core->ready.notify_all();
    core->run_hooks();
  }
  std::shared_ptr<BroadcastCore> core;
};

}  // namespace detail

BroadcastSender::BroadcastSender(std::size_t capacity)
    : core_(std::make_shared<detail::BroadcastCore>(capacity)),
      life_(std::make_shared<detail::SenderLife>(core_)) {}

bool BroadcastSender::send(LiveText text) const {
  {
    std::lock_guard lock(core_->mutex);
    // With no receivers the message is dropped and takes no number.
    if (core_->receivers == 0) return false;
    core_->ring[core_->head % core_->ring.size()] = std::move(text);
    ++core_->head;
    // A long burst still wakes the receivers now and then, so that they
    // read along instead of falling behind the ring.
    if (core_->holds > 0 && ++core_->held_back < kMostHeldBack) return true;
    core_->held_back = 0;
  }
  core_->ready.notify_all();
  core_->run_hooks();
  return true;
}

bool BroadcastSender::send(std::string text) const {
  return send(std::make_shared<const std::string>(std::move(text)));
}

std::size_t BroadcastSender::receiver_count() const {
  std::lock_guard lock(core_->mutex);
  return core_->receivers;
}

WakeHold BroadcastSender::hold_wakes() const {
  std::lock_guard lock(core_->mutex);
  ++core_->holds;
  return WakeHold(core_);
}

WakeHold::WakeHold(std::shared_ptr<detail::BroadcastCore> core) : core_(std::move(core)) {}

WakeHold::~WakeHold() {
  if (!core_) return;
  {
    std::lock_guard lock(core_->mutex);
    // Only the last hold to end wakes the receivers, and only if messages are still waiting for a
    // wake-up.
    if (--core_->holds > 0 || core_->held_back == 0) return;
    core_->held_back = 0;
  }
  core_->ready.notify_all();
  core_->run_hooks();
}

BroadcastReceiver BroadcastSender::subscribe() const {
  std::lock_guard lock(core_->mutex);
  ++core_->receivers;
  // Starting at `head` means that a new receiver sees only messages sent after this call.
  return BroadcastReceiver(core_, core_->next_id++, core_->head);
}

BroadcastReceiver::BroadcastReceiver(std::shared_ptr<detail::BroadcastCore> core, std::uint64_t id,
                                     std::uint64_t next)
    : core_(std::move(core)), id_(id), next_(next) {}

// The source's null core tells its destructor to do nothing, so the receiver is counted once. A
// hook stays registered under the same id.
BroadcastReceiver::BroadcastReceiver(BroadcastReceiver&& other) noexcept
    : core_(std::move(other.core_)), id_(other.id_), next_(other.next_) {}

BroadcastReceiver& BroadcastReceiver::operator=(BroadcastReceiver&& other) noexcept {
  if (this != &other) {
    // Ends the old subscription when this block closes: `gone` removes its hook and its count.
    BroadcastReceiver gone(std::move(*this));
    core_ = std::move(other.core_);
    id_ = other.id_;
    next_ = other.next_;
  }
  return *this;
}

BroadcastReceiver::~BroadcastReceiver() {
  if (!core_) return;
  {
    // Waits for running hooks to finish; after this the receiver's hook cannot be called again.
    // The two mutexes are taken one after the other, never together.
    std::lock_guard lock(core_->hooks_mutex);
    core_->hooks.erase(id_);
  }
  std::lock_guard lock(core_->mutex);
  // The last receiver releases the held messages.
  if (--core_->receivers == 0) {
    for (LiveText& slot : core_->ring) slot.reset();
  }
}

// Needs `mutex` held. With capacity 4, head 10 and next 3, the gap of 7 is too large: the oldest
// message kept is 6, so 3 are reported lost and reading resumes at 6. Closed is reported only once
// the remaining messages are read.
BroadcastReceiver::Received BroadcastReceiver::take_locked() {
  std::uint64_t capacity = core_->ring.size();
  if (core_->head - next_ > capacity) {
    std::uint64_t oldest = core_->head - capacity;
    Received lag{Status::Lagged, nullptr, oldest - next_};
    next_ = oldest;
    return lag;
  }
  if (next_ < core_->head) {
    // Copied, not moved, because other receivers may still have to read this slot.
    LiveText text = core_->ring[next_ % capacity];
    ++next_;
    return {Status::Message, std::move(text), 0};
  }
  return {core_->closed ? Status::Closed : Status::Empty, nullptr, 0};
}

BroadcastReceiver::Received BroadcastReceiver::try_recv() {
  std::lock_guard lock(core_->mutex);
  return take_locked();
}

BroadcastReceiver::Received BroadcastReceiver::recv_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(core_->mutex);
  // The condition is checked under the lock before waiting, so a message already there returns at
  // once. A timeout gives Empty.
  core_->ready.wait_for(lock, timeout, [&] { return next_ < core_->head || core_->closed; });
  return take_locked();
}

void BroadcastReceiver::set_wake(std::function<void()> hook) {
  std::lock_guard lock(core_->hooks_mutex);
  if (hook) {
    core_->hooks[id_] = std::move(hook);
  } else {
    core_->hooks.erase(id_);
  }
}

}  // namespace pelmod::server
