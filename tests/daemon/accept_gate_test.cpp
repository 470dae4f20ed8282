// The gate in front of the listeners: it lets accepts through while enough
// descriptors are free, and otherwise closes the connections that have waited
// longest for a request, and only those that still wait.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "host/accept_gate.h"
#include "host/await.h"
#include "host/descriptors.h"
#include "io_runner.h"

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Whether admit() returned within `limit`.
asio::awaitable<bool> admitted_within(pelmod::AcceptGate& gate, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (gate.admit() || timer.async_wait(pelmod::kAwait));
  co_return outcome.index() == 0 && std::get<0>(outcome);
}

TEST(AcceptGate, AdmitsWhileTheReserveIsFree) {
  ASSERT_GT(pelmod::free_descriptors(), 64u);
  pelmo_test::IoRunner io;
  pelmod::AcceptGate gate(16);
  bool closed = false;
  auto idle = gate.idle([&] { closed = true; });
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(io.run(admitted_within(gate, std::chrono::seconds(5))));
  EXPECT_FALSE(closed);
  EXPECT_EQ(gate.idle_count(), 1u);
}

TEST(AcceptGate, WithoutTheReserveTheOldestIdleConnectionsAreClosed) {
  pelmo_test::IoRunner io;
  // A reserve no process has: the gate never admits, and sheds whatever waits.
  pelmod::AcceptGate gate(pelmod::free_descriptors() + 1000);
  std::mutex mutex;
  std::vector<int> closed;
  auto closer = [&](int n) {
    return [&, n] {
      std::lock_guard lock(mutex);
      closed.push_back(n);
    };
  };
  std::vector<pelmod::AcceptGate::Idle> idle;
  for (int n = 0; n < 4; ++n) idle.push_back(gate.idle(closer(n)));
  idle[1] = pelmod::AcceptGate::Idle();  // no longer waiting: never closed

  EXPECT_FALSE(io.run(admitted_within(gate, std::chrono::milliseconds(200))));
  std::lock_guard lock(mutex);
  EXPECT_EQ(closed, (std::vector<int>{0, 2, 3}));
  EXPECT_EQ(gate.idle_count(), 0u);
}

}  // namespace
