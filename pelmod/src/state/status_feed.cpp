#include "state/status_feed.h"

namespace pelmod::server {

StatusFeed::Update StatusFeed::next(const pelmo_core::engine::EngineHandle& engine, const StatusList& told,
                                    const Encode& encode) {
  std::shared_ptr<Message> message;
  StatusList now;
  {
    std::lock_guard lock(mutex_);
    // Read under the lock, so that the feed never goes back to an older snapshot.
    if (StatusList published = engine.shared_status(); published != now_) {
      now_ = std::move(published);
      messages_.clear();
    }
    now = now_;
    if (told == now) return {std::move(now), nullptr};
    std::shared_ptr<Message>& slot = messages_[told.get()];
    if (!slot) slot = std::make_shared<Message>(told);
    message = slot;
  }
  // Encoded outside the feed's lock: sessions that want other messages need not wait.
  std::call_once(message->encoded, [&] {
    if (auto text = encode(told.get(), *now)) message->text = std::make_shared<const std::string>(std::move(*text));
  });
  return {std::move(now), message->text};
}

}  // namespace pelmod::server
