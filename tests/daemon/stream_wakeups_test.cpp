// The stream sessions' gathered wake-ups: marks from a sender's thread reach
// every marked session in a pass on the loop, once however often it was marked.
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "api/stream/wakeups.h"

using namespace pelmod::api;
namespace asio = boost::asio;

namespace {

// Whether `target` holds a wake-up, taking it.
bool take(WakeTarget& target) {
  bool got = false;
  target.channel.try_receive([&](boost::system::error_code) { got = true; });
  return got;
}

}  // namespace

TEST(StreamWakeups, MarksFromAnotherThreadWakeEachTargetOnceInOnePass) {
  asio::io_context loop;
  const asio::any_io_executor strand = asio::make_strand(loop.get_executor());
  StreamWakeups& wakeups = StreamWakeups::of(strand);
  EXPECT_EQ(&wakeups, &StreamWakeups::of(loop.get_executor()));
  std::vector<std::shared_ptr<WakeTarget>> targets;
  for (int i = 0; i < 5; ++i) targets.push_back(std::make_shared<WakeTarget>(strand));

  std::thread sender([&] {
    for (int round = 0; round < 3; ++round) {
      for (std::size_t i = 0; i < 4; ++i) wakeups.mark(targets[i], strand);
    }
  });
  sender.join();
  // Every mark came before the loop ran: one pass takes them all.
  EXPECT_EQ(loop.run(), 1U);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(take(*targets[i])) << i;
  EXPECT_FALSE(take(*targets[4]));
  for (const auto& t : targets) EXPECT_FALSE(take(*t));

  // Once its pass has run, a target is marked and woken anew.
  wakeups.mark(targets[4], strand);
  loop.restart();
  EXPECT_EQ(loop.run(), 1U);
  EXPECT_TRUE(take(*targets[4]));
}

TEST(StreamWakeups, APassHoldsItsTargetsUntilItHasWokenThem) {
  asio::io_context loop;
  StreamWakeups& wakeups = StreamWakeups::of(loop.get_executor());
  auto target = std::make_shared<WakeTarget>(loop.get_executor());
  std::weak_ptr<WakeTarget> watch = target;
  wakeups.mark(std::move(target), loop.get_executor());
  // The pass holds the target until it has raised it, then lets go.
  EXPECT_FALSE(watch.expired());
  loop.run();
  EXPECT_TRUE(watch.expired());
}
