/*
 * Carries replies between threads: appending and draining take the same mutex, and a wake-up goes
 * out only when the queue turns from empty to non-empty.
 */
#include "icmp/reply_queue.h"

#include <utility>

namespace pelmo_core::icmp {
namespace {

// Room for this many replies before the queue grows.
constexpr std::size_t kInitialRoom = 4096;

}  // namespace

ReplyQueue::ReplyQueue(std::shared_ptr<const io::Waker> wake) : wake_(std::move(wake)) {
  queue_.reserve(kInitialRoom);
}

void ReplyQueue::push(std::span<const IcmpReply> replies) {
  if (replies.empty()) return;
  bool was_empty = false;
  {
    std::lock_guard lock(mutex_);
    was_empty = queue_.empty();
    queue_.insert(queue_.end(), replies.begin(), replies.end());
  }
  // Waking after the lock is released keeps the woken engine from waiting on a mutex still held
  // here.
  if (was_empty) wake_->wake();
}

void ReplyQueue::drain_into(std::vector<IcmpReply>& out) {
  std::lock_guard lock(mutex_);
  out.insert(out.end(), queue_.begin(), queue_.end());
  queue_.clear();
}

}  // namespace pelmo_core::icmp
