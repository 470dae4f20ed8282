#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// A bounded broadcast channel of shared texts: every receiver sees every message
// sent after it subscribed, in send order, as long as it keeps up. The channel
// holds the last `capacity` messages; a receiver that falls further behind skips
// to the oldest one still held and is told how many it missed. A message sent
// while nobody is subscribed is dropped. All members are thread-safe.
namespace pelmod::server {

using LiveText = std::shared_ptr<const std::string>;

inline constexpr std::size_t kBroadcastCapacity = 1024;
// Under a wake hold, every this many messages still wake the receivers.
inline constexpr std::size_t kMostHeldBack = 64;

namespace detail {
struct BroadcastCore;
struct SenderLife;
}  // namespace detail

class BroadcastReceiver;

// While one is alive, sends wake no receiver (but for one wake-up every
// kMostHeldBack messages); the last one to go wakes them once for everything
// sent meanwhile, so that a burst reaches each reader in one pass.
class WakeHold {
 public:
  WakeHold(WakeHold&& other) noexcept : core_(std::move(other.core_)) {}
  WakeHold& operator=(WakeHold&&) = delete;
  WakeHold(const WakeHold&) = delete;
  WakeHold& operator=(const WakeHold&) = delete;
  ~WakeHold();

 private:
  friend class BroadcastSender;
  explicit WakeHold(std::shared_ptr<detail::BroadcastCore> core);
  std::shared_ptr<detail::BroadcastCore> core_;
};

// The sending side; copies share the channel. When the last copy is gone,
// receivers read what is left and then see Closed.
class BroadcastSender {
 public:
  explicit BroadcastSender(std::size_t capacity = kBroadcastCapacity);

  // Queues `text` for every current receiver; false (and dropped) when there is none.
  bool send(LiveText text) const;
  // Shorthand for sending a fresh shared copy of `text`.
  bool send(std::string text) const;

  std::size_t receiver_count() const;

  // A receiver that starts with the next message sent.
  BroadcastReceiver subscribe() const;

  // Holds back the wake-ups of every sender's messages until the hold ends.
  [[nodiscard]] WakeHold hold_wakes() const;

 private:
  std::shared_ptr<detail::BroadcastCore> core_;
  std::shared_ptr<detail::SenderLife> life_;
};

class BroadcastReceiver {
 public:
  enum class Status : std::uint8_t {
    Message,  // `text` holds the next message
    Lagged,   // `missed` messages were lost; the next read gives the oldest one held
    Empty,    // nothing yet (a time-out, or try_recv found nothing)
    Closed,   // every sender is gone and everything was read
  };
  struct Received {
    Status status = Status::Empty;
    LiveText text;
    std::uint64_t missed = 0;
  };

  BroadcastReceiver(BroadcastReceiver&& other) noexcept;
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept;
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver();

  // The next message without waiting. One reader at a time per receiver.
  Received try_recv();
  // Waits up to `timeout` for the next message.
  Received recv_for(std::chrono::milliseconds timeout);

  // `hook` runs on the sender's thread after each send and once when the channel
  // closes, so a reader on an event loop can be woken (by posting to it). It may
  // call try_recv; it must not block, replace the hook or destroy this receiver.
  // Once set_wake returns, or the receiver is destroyed, the old hook never runs again.
  void set_wake(std::function<void()> hook);

 private:
  friend class BroadcastSender;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastCore> core, std::uint64_t id, std::uint64_t next);
  Received take_locked();

  std::shared_ptr<detail::BroadcastCore> core_;
  std::uint64_t id_ = 0;    // key of this receiver's wake hook
  std::uint64_t next_ = 0;  // sequence number of the next message to read
};

}  // namespace pelmod::server
