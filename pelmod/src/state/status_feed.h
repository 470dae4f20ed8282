#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/handle.h"
#include "state/broadcast.h"

// The engine's status snapshot as the live-stream sessions share it. A session
// remembers only the snapshot it last told its client about; the message that
// brings a client from that snapshot to the current one is encoded once, by
// the first session that asks, and the same text goes to every session that
// asks from the same snapshot. Normally all sessions saw the same previous
// snapshot, so a tick costs one encoding however many clients there are.
// Thread-safe.
namespace pelmod::server {

using pelmo_core::engine::StatusList;

class StatusFeed {
 public:
  // The message that tells a client who knows `told` (none: nothing yet) what
  // `now` is; none when there is nothing to tell. Both are sorted by id.
  using Encode = std::function<std::optional<std::string>(const std::vector<pelmo_core::engine::DeviceStatus>* told,
                                                          const std::vector<pelmo_core::engine::DeviceStatus>& now)>;

  struct Update {
    StatusList now;  // the snapshot the client knows once `text` is delivered
    LiveText text;   // none: nothing to send
  };

  // What a client who knows `told` (none before the first message) is to be
  // sent of the engine's current snapshot. Every caller passes the same
  // `encode`; a caller may wait while another one encodes the same message.
  Update next(const pelmo_core::engine::EngineHandle& engine, const StatusList& told, const Encode& encode);

 private:
  // The message from one previous snapshot to `now_`.
  struct Message {
    explicit Message(StatusList from) : told(std::move(from)) {}
    StatusList told;  // held, so that no other snapshot takes its address while it is a key
    std::once_flag encoded;
    LiveText text;  // set once, inside `encoded`
  };

  std::mutex mutex_;
  StatusList now_;  // the newest snapshot a caller was given
  std::unordered_map<const void*, std::shared_ptr<Message>> messages_;  // by previous snapshot, to `now_`
};

}  // namespace pelmod::server
