/*
 * Runs update checks from one detached coroutine on the shell runtime: a first wait, then a check
 * and a wait in turn, without end. The loop gets its check and its clock as arguments, so it
 * depends on neither real time nor the App.
 */
#include "update/schedule.h"

#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "commands/shell_runtime.h"
#include "update/check.h"

namespace pelmo_desktop::update {

LoopClock steady_loop_clock() {
  return LoopClock{
      [] { return std::chrono::steady_clock::now(); },
      [](std::chrono::steady_clock::time_point deadline) -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
        boost::system::error_code ignored;
        // A cancelled wait ends like a finished one instead of throwing into the loop.
        co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
      }};
}

boost::asio::awaitable<void> background_loop(std::function<boost::asio::awaitable<void>()> run_check,
                                             LoopClock clock) {
  co_await clock.sleep_until(clock.now() + kFirstWait);
  for (;;) {
    co_await run_check();
    // Counted from the end of the check, so checks never overlap however long one takes.
    co_await clock.sleep_until(clock.now() + kWaitBetweenChecks);
  }
}

void start_background(App app) {
  auto owned = std::make_shared<const App>(std::move(app));
  boost::asio::co_spawn(
      shell_runtime().context(),
      background_loop([owned]() { return check(*owned, false); }, steady_loop_clock()),
      boost::asio::detached);
}

}  // namespace pelmo_desktop::update
