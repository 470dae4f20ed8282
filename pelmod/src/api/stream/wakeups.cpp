/*
 * Gathers marked sessions in a list under a mutex and wakes them together in one pass posted to
 * the loop.
 */
#include "api/stream/wakeups.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

namespace pelmod::api {

namespace asio = boost::asio;

asio::execution_context::id StreamWakeups::id;

// With room for one wake-up, a send to a full channel is dropped; the one waiting suffices.
void raise(WakeTarget& target) { target.channel.try_send(boost::system::error_code{}); }

StreamWakeups& StreamWakeups::of(const asio::any_io_executor& executor) {
  return asio::use_service<StreamWakeups>(asio::query(executor, asio::execution::context));
}

void StreamWakeups::mark(std::shared_ptr<WakeTarget> target, const asio::any_io_executor& executor) {
  if (target->marked.exchange(true)) return;
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    first = pending_.empty();
    pending_.push_back(std::move(target));
  }
  // A list that was not empty already has its pass posted.
  if (first) asio::post(executor, [this] { pass(); });
}

void StreamWakeups::pass() {
  std::vector<std::shared_ptr<WakeTarget>> passing;
  {
    std::lock_guard lock(mutex_);
    // Swapping empties the list, so a later mark posts a new pass, and targets are raised without
    // the lock.
    passing.swap(pending_);
  }
  for (const std::shared_ptr<WakeTarget>& target : passing) {
    // Cleared first: a broadcast that comes while this pass runs marks the session anew.
    target->marked = false;
    raise(*target);
  }
}

void StreamWakeups::shutdown() {
  std::lock_guard lock(mutex_);
  pending_.clear();
}

}  // namespace pelmod::api
