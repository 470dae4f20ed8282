#pragma once

#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

namespace pelmod::tls {

// A counting semaphore: a slot is taken by sending into the channel (made
// with the number of slots as its capacity), which waits while it is full,
// and given back by taking one element out. Thread-safe.
using Slots = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// One taken slot, given back when it goes.
class Slot {
 public:
  explicit Slot(std::shared_ptr<Slots> slots) : slots_(std::move(slots)) {}
  Slot(Slot&&) noexcept = default;
  Slot& operator=(Slot&&) noexcept = delete;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() {
    if (slots_) slots_->try_receive([](boost::system::error_code) {});
  }

 private:
  std::shared_ptr<Slots> slots_;
};

// Runs `task`, holding the slot until it has ended.
inline boost::asio::awaitable<void> holding(Slot, boost::asio::awaitable<void> task) { co_await std::move(task); }

}  // namespace pelmod::tls
