// The broadcast channel: fan-out, skipping ahead after a lag, closing, wake hooks.
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "state/broadcast.h"

using namespace pelmod::server;
using Status = BroadcastReceiver::Status;
using namespace std::chrono_literals;

namespace {

// A result without text becomes an empty string, so the caller's comparison fails instead of a
// null pointer being read.
std::string text_of(const BroadcastReceiver::Received& r) {
  EXPECT_EQ(r.status, Status::Message);
  return r.text ? *r.text : "";
}

}  // namespace

TEST(Broadcast, NothingIsKeptWithoutReceivers) {
  BroadcastSender tx;
  EXPECT_EQ(tx.receiver_count(), 0U);
  // With no receiver the message is dropped and send says so by returning false. The receiver made
  // next finds nothing waiting.
  EXPECT_FALSE(tx.send(std::string("lost")));
  BroadcastReceiver rx = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 1U);
  EXPECT_EQ(rx.try_recv().status, Status::Empty);
  EXPECT_TRUE(tx.send(std::string("a")));
  EXPECT_EQ(text_of(rx.try_recv()), "a");
}

TEST(Broadcast, EveryReceiverSeesLaterMessagesInOrder) {
  BroadcastSender tx;
  BroadcastReceiver early = tx.subscribe();
  tx.send(std::string("1"));
  // A receiver starts at the moment it subscribes, so "1" is not seen by this one.
  BroadcastReceiver late = tx.subscribe();
  tx.send(std::string("2"));
  tx.send(std::string("3"));
  EXPECT_EQ(text_of(early.try_recv()), "1");
  EXPECT_EQ(text_of(early.try_recv()), "2");
  EXPECT_EQ(text_of(early.try_recv()), "3");
  EXPECT_EQ(early.try_recv().status, Status::Empty);
  EXPECT_EQ(text_of(late.try_recv()), "2");
  EXPECT_EQ(text_of(late.try_recv()), "3");
  {
    // A receiver is counted for as long as it lives, and its destructor takes it off the count.
    BroadcastReceiver gone = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 3U);
  }
  EXPECT_EQ(tx.receiver_count(), 2U);
}

TEST(Broadcast, ALaggingReceiverSkipsToTheOldestHeld) {
  struct Case {
    std::size_t capacity;
    int sent;
    std::uint64_t missed;
  };
  // With capacity 4 and 10 messages sent, 6 to 9 are still held and 0 to 5 are missed. The last
  // row ties the default capacity to 1500 - 476 = 1024.
  const Case cases[] = {{4, 4, 0}, {4, 5, 1}, {4, 10, 6}, {1, 3, 2}, {kBroadcastCapacity, 1500, 476}};
  for (const Case& c : cases) {
    BroadcastSender tx(c.capacity);
    BroadcastReceiver rx = tx.subscribe();
    for (int i = 0; i < c.sent; ++i) tx.send(std::to_string(i));
    // The number of the oldest message still held, which is 0 when everything sent fits.
    int first = c.sent - static_cast<int>(std::min<std::size_t>(c.capacity, c.sent));
    if (c.missed > 0) {
      // The gap is reported once, before any text. Reading then goes on from the oldest message
      // held, so a reader has to treat Lagged as a notice and not as the end.
      auto lag = rx.try_recv();
      EXPECT_EQ(lag.status, Status::Lagged) << c.capacity << "/" << c.sent;
      EXPECT_EQ(lag.missed, c.missed);
    }
    for (int i = first; i < c.sent; ++i) EXPECT_EQ(text_of(rx.try_recv()), std::to_string(i));
    EXPECT_EQ(rx.try_recv().status, Status::Empty);
  }
}

TEST(Broadcast, ClosesWhenTheLastSenderGoes) {
  // Optional so that the receiver can be made from a sender in the inner block and outlive it.
  std::optional<BroadcastReceiver> rx;
  {
    BroadcastSender tx;
    rx.emplace(tx.subscribe());
    {
      // Destroying one copy leaves the channel open, as another sender still exists. The Empty
      // below, where Closed would be wrong, confirms it.
      BroadcastSender copy = tx;
      copy.send(std::string("from a copy"));
    }
    EXPECT_EQ(text_of(rx->try_recv()), "from a copy");
    EXPECT_EQ(rx->try_recv().status, Status::Empty);
    tx.send(std::string("last"));
  }
  // A message sent before the close is still delivered, and Closed follows once the receiver has
  // caught up.
  EXPECT_EQ(text_of(rx->try_recv()), "last");
  EXPECT_EQ(rx->try_recv().status, Status::Closed);
  EXPECT_EQ(rx->recv_for(10s).status, Status::Closed);
}

TEST(Broadcast, RecvForWaitsForASend) {
  BroadcastSender tx;
  BroadcastReceiver rx = tx.subscribe();
  EXPECT_EQ(rx.recv_for(1ms).status, Status::Empty);
  // The send may come before or during the wait, and the receiver must get it either way. The 30
  // seconds are just an upper bound for a slow machine.
  std::thread sender([&] { tx.send(std::string("late")); });
  auto got = rx.recv_for(30s);
  sender.join();
  EXPECT_EQ(text_of(got), "late");
}

TEST(Broadcast, WakeHooksRunOnSendAndClose) {
  // Held in an optional so that the test can destroy the sole sender at a chosen point.
  std::optional<BroadcastSender> tx(std::in_place);
  BroadcastReceiver rx = tx->subscribe();
  BroadcastReceiver other = tx->subscribe();
  std::vector<std::string> seen;
  int wakes = 0;
  // The hook runs inside send, on the sending thread, so the counts can be checked right after
  // each call. It also reads the receiver from there, so send must not hold a lock that try_recv
  // needs.
  rx.set_wake([&] {
    ++wakes;
    // A hook may read its own receiver.
    for (auto r = rx.try_recv(); r.status == Status::Message; r = rx.try_recv()) seen.push_back(*r.text);
  });
  tx->send(std::string("a"));
  tx->send(std::string("b"));
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));

  int other_wakes = 0;
  other.set_wake([&] { ++other_wakes; });
  // An empty function removes the hook.
  other.set_wake({});
  tx->send(std::string("c"));
  EXPECT_EQ(other_wakes, 0);
  EXPECT_EQ(wakes, 3);

  tx.reset();
  // Closing the channel wakes as well, so a reader that relies on its hook learns of the end.
  EXPECT_EQ(wakes, 4);
  EXPECT_EQ(rx.try_recv().status, Status::Closed);
}

TEST(Broadcast, TheLastReceiverReleasesHeldMessages) {
  BroadcastSender tx;
  auto text = std::make_shared<const std::string>("big");
  std::weak_ptr<const std::string> watch = text;
  {
    BroadcastReceiver rx = tx.subscribe();
    // The pointer is moved in, so the channel is left as the one owner and the weak pointer shows
    // exactly when it lets go. The sender is still alive at the final check.
    tx.send(std::move(text));
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}

TEST(Broadcast, ManySendersOneReader) {
  BroadcastSender tx;
  BroadcastReceiver rx = tx.subscribe();
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  // Atomic because the hook runs on whichever of the four threads is sending.
  std::atomic<int> woken{0};
  rx.set_wake([&] { woken.fetch_add(1); });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // With fewer than 1000 messages per sender, the value holds both numbers: 3007 is message 7
      // of sender 3. All 800 messages fit in the default capacity, so even a slow reader does not
      // lag.
      for (int i = 0; i < kEach; ++i) tx.send(std::to_string(t * 1000 + i));
    });
  }
  std::vector<int> last(kThreads, -1);
  int got = 0;
  while (got < kThreads * kEach) {
    auto r = rx.recv_for(30s);
    ASSERT_EQ(r.status, Status::Message);
    int value = std::stoi(*r.text);
    // Each sender's messages arrive in its own order.
    EXPECT_GT(value % 1000, last[value / 1000]);
    last[value / 1000] = value % 1000;
    ++got;
  }
  for (auto& t : threads) t.join();
  // Checked after the joins, since the reader can receive a message before the sender has finished
  // running the hook for it.
  EXPECT_EQ(woken.load(), kThreads * kEach);
}

TEST(Broadcast, AWakeHoldWakesOnceForItsBurstWhenTheLastHoldEnds) {
  BroadcastSender tx;
  BroadcastSender copy = tx;
  BroadcastReceiver rx = tx.subscribe();
  std::vector<std::string> seen;
  int wakes = 0;
  rx.set_wake([&] {
    ++wakes;
    for (auto r = rx.try_recv(); r.status == Status::Message; r = rx.try_recv()) seen.push_back(*r.text);
  });
  {
    // Optional so that the outer hold can be ended in the middle of the block.
    std::optional<WakeHold> outer(tx.hold_wakes());
    {
      WakeHold inner = copy.hold_wakes();
      // The hold is the channel's: a message from another sender copy waits too.
      tx.send(std::string("a"));
      copy.send(std::string("b"));
    }
    // The inner hold has ended but the outer one has not, so the two waiting messages still wake
    // nobody.
    EXPECT_EQ(wakes, 0);
    // A reader that looks for itself still finds the messages at once.
    EXPECT_EQ(rx.recv_for(0ms).status, Status::Message);
    tx.send(std::string("c"));
    outer.reset();
    EXPECT_EQ(wakes, 1);
    // "a" is missing because recv_for above already took it. The single wake then drains the other
    // two.
    EXPECT_EQ(seen, (std::vector<std::string>{"b", "c"}));
  }
  // A hold under which nothing was sent wakes no one, and later sends wake as before.
  { WakeHold idle = tx.hold_wakes(); }
  EXPECT_EQ(wakes, 1);
  tx.send(std::string("d"));
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(seen.back(), "d");

  // A burst longer than the ring still reaches a reader whole: it is woken along the way.
  seen.clear();
  {
    WakeHold burst = tx.hold_wakes();
    for (std::size_t i = 0; i < 2 * kBroadcastCapacity; ++i) tx.send(std::to_string(i));
    // Two wakes had happened before. The burst adds one for each kMostHeldBack messages, counted
    // here while the hold is still in force.
    EXPECT_EQ(wakes, 2 + static_cast<int>(2 * kBroadcastCapacity / kMostHeldBack));
  }
  // The hook's loop stops at a Lagged result, so an overrun of the ring would lose messages and
  // show up as a smaller count.
  EXPECT_EQ(seen.size(), 2 * kBroadcastCapacity);
  EXPECT_EQ(seen.back(), std::to_string(2 * kBroadcastCapacity - 1));
}
