/*
 * Owed handles and the service share one mutex-guarded count: building a handle adds one,
 * destroying it takes one off, and wait_none sleeps until zero or the limit.
 */
#include "server/owed_replies.h"

#include <utility>

namespace pelmod::server {

boost::asio::execution_context::id OwedReplies::id;

OwedReplies::Owed::Owed(std::shared_ptr<State> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->count;
}

OwedReplies::Owed::~Owed() {
  // A moved-from handle has no state, so moving leaves the count unchanged.
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (--state_->count == 0) state_->changed.notify_all();
}

OwedReplies::OwedReplies(boost::asio::execution_context& context) : boost::asio::execution_context::service(context) {}

OwedReplies::Owed OwedReplies::owe() { return Owed(state_); }

bool OwedReplies::wait_none(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [this] { return state_->count == 0; });
}

}  // namespace pelmod::server
