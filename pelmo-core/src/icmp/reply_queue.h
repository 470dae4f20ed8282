#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "icmp/probe.h"
#include "io/waker.h"

namespace pelmo_core::icmp {

// The replies of one worker waiting for the engine, and the engine's wake-up.
// Shared between the worker thread and the engine side of its probe.
class ReplyQueue {
 public:
  explicit ReplyQueue(std::shared_ptr<const io::Waker> wake);

  // Appends `replies` in order, then wakes the engine when the queue was empty
  // before: a non-empty queue already has a wake-up on its way, and the engine
  // takes the whole queue at its next drain.
  void push(std::span<const IcmpReply> replies);

  // Moves every queued reply to the end of `out`, oldest first.
  void drain_into(std::vector<IcmpReply>& out);

 private:
  std::shared_ptr<const io::Waker> wake_;
  std::mutex mutex_;
  std::vector<IcmpReply> queue_;  // guarded by mutex_; keeps its capacity between drains
};

}  // namespace pelmo_core::icmp
