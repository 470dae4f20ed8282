#include "commands/shell_runtime.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace pelmo_desktop {
namespace {

template <class T>
T run_task(boost::asio::awaitable<T> task) {
  std::promise<T> done;
  auto result = done.get_future();
  boost::asio::co_spawn(
      shell_runtime().context(),
      [&]() -> boost::asio::awaitable<void> { done.set_value(co_await std::move(task)); },
      boost::asio::detached);
  return result.get();
}

TEST(ShellRuntime, BlockingJobsRunOffTheWorkersAndHandBackTheirValue) {
  auto caller = std::this_thread::get_id();
  auto got = run_task(on_blocking_pool([caller] {
    return std::this_thread::get_id() != caller ? std::string("elsewhere") : std::string("here");
  }));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "elsewhere");
}

TEST(ShellRuntime, AJobThatThrowsEndsWithoutAResult) {
  auto got = run_task(on_blocking_pool([]() -> int { throw std::runtime_error("boom"); }));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "blocking task failed: boom");
}

struct TextJob {
  std::string short_text;
  std::string long_text;
  std::string operator()() { return short_text + "|" + long_text; }
};

// As the commands call it: a coroutine whose parameters go into the job.
boost::asio::awaitable<BlockingResult<std::string>> texts_on_pool(std::string long_text,
                                                                  std::optional<std::string> short_text) {
  TextJob job{short_text.value_or(""), std::move(long_text)};
  auto pending = on_blocking_pool(std::move(job));
  co_return co_await std::move(pending);
}

TEST(ShellRuntime, AJobsShortAndLongTextsArriveWhole) {
  auto got = run_task(texts_on_pool(std::string(64, 'l'), std::string("short")));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "short|" + std::string(64, 'l'));
}

TEST(ShellRuntime, AJobKeepsWhatItCapturedByValue) {
  const std::string text(100, 'x');
  auto got = run_task(on_blocking_pool([text, more = std::vector<std::string>(3, text)] { return text + more[2]; }));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, text + text);
}

// A job with captures that count their owners, made and awaited as the
// header says: each copy is released once, so the count is back to one when
// the task is done.
TEST(ShellRuntime, AJobIsReleasedOnceItHasRun) {
  auto owners = std::make_shared<int>(7);
  auto got = run_task([](std::shared_ptr<int> shared) -> boost::asio::awaitable<BlockingResult<int>> {
    auto job = on_blocking_pool([shared] { return *shared; });
    co_return co_await std::move(job);
  }(owners));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 7);
  EXPECT_EQ(owners.use_count(), 1);
}

// Jobs that own texts, short (held inside the text) and long: each reaches the
// job once and is released once (the sanitizer build catches a relapse).
TEST(ShellRuntime, JobsHoldingTextsHandThemOverOnce) {
  for (int i = 0; i < 50; ++i) {
    auto got = run_task(on_blocking_pool([a = std::string("short"), b = std::string(100, 'x')]() mutable {
      return std::move(a) + std::move(b);
    }));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "short" + std::string(100, 'x'));
  }
}

}  // namespace
}  // namespace pelmo_desktop
