#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include <boost/asio/execution_context.hpp>

namespace pelmod::server {

// The replies that a context's connections still wait for. A handler may hand
// its reply to a thread outside the runtime (the password pool), where the
// reply lives on, with an executor of the context, until it has answered; an
// executor that ends after its context touches freed memory, so the runtime
// waits for these before its context goes.
class OwedReplies : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t count = 0;  // guarded by mutex
  };

 public:
  // Counts one reply for as long as it lives; any thread may end it.
  class Owed {
   public:
    explicit Owed(std::shared_ptr<State> state);
    Owed(Owed&& other) noexcept = default;
    Owed& operator=(Owed&&) = delete;
    Owed(const Owed&) = delete;
    Owed& operator=(const Owed&) = delete;
    ~Owed();

   private:
    std::shared_ptr<State> state_;  // null once moved from
  };

  explicit OwedReplies(boost::asio::execution_context& context);

  Owed owe();

  // Waits up to `limit` for every counted reply to be gone; false when some are left.
  bool wait_none(std::chrono::steady_clock::duration limit);

 private:
  void shutdown() override {}

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace pelmod::server
