#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

// The wake-ups of the live-stream sessions, gathered per event loop. A
// broadcast runs every session's hook on the sender's thread; were each hook
// to post to its session's strand from there, every message would cost a
// thousand posts, allocations and thread wake-ups across threads. Instead a
// hook only marks its session, and the first mark since the last pass posts
// one pass to the loop, which wakes every marked session from the loop's own
// thread.
namespace pelmod::api {

// Holds at most one wake-up.
using WakeChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// What a session is woken through.
struct WakeTarget {
  explicit WakeTarget(const boost::asio::any_io_executor& executor) : channel(executor, 1) {}

  WakeChannel channel;
  std::atomic<bool> marked{false};  // in the pending pass
};

// Raises `target` at once; for the session's own threads.
void raise(WakeTarget& target);

class StreamWakeups : public boost::asio::execution_context::service {
 public:
  using key_type = StreamWakeups;
  static boost::asio::execution_context::id id;

  explicit StreamWakeups(boost::asio::execution_context& context) : service(context) {}

  // The instance of the loop that `executor` runs on.
  static StreamWakeups& of(const boost::asio::any_io_executor& executor);

  // From any thread: `target` is raised by the next pass, which runs on
  // `executor` (an executor of this loop).
  void mark(std::shared_ptr<WakeTarget> target, const boost::asio::any_io_executor& executor);

 private:
  void pass();
  void shutdown() override;

  std::mutex mutex_;
  std::vector<std::shared_ptr<WakeTarget>> pending_;
};

}  // namespace pelmod::api
