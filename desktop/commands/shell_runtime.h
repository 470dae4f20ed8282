#pragma once

#include <exception>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/runtime.h"

namespace pelmo_desktop {

// The shell's asynchronous runtime: one worker per core for the commands that
// wait on the network, the tunnel and the updater, and a pool for blocking
// work. Started on first use; it lives until the process ends (the program
// exits without tearing it down). Ends the process when it cannot start.
pelmod::server::ApiRuntime& shell_runtime();

// What a blocking job gave, or how it ended without a result.
template <class R>
using BlockingResult = std::expected<R, std::string>;

// Runs `job` on the shell runtime's blocking pool and resumes the awaiting
// task on its own executor with the job's value. A job that throws ends
// without a result; the error says so.
//
// Make the awaitable in a statement of its own and await it in the next:
//   auto job = on_blocking_pool([text] { return work(text); });
//   auto result = co_await std::move(job);
// g++ 12 destroys a temporary of a co_await expression twice, so a lambda
// with captures written inside `co_await on_blocking_pool(...)` is released
// twice (a use after free). For the same reason this is a plain function:
// a coroutine's argument that the caller passes as a temporary is destroyed
// twice too.
template <class F>
boost::asio::awaitable<BlockingResult<std::invoke_result_t<F&>>> on_blocking_pool(F job) {
  using Out = BlockingResult<std::invoke_result_t<F&>>;
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(Out)>(
      [](auto handler, F job) {
        auto executor = boost::asio::get_associated_executor(handler);
        shell_runtime().spawn_blocking(
            [job = std::move(job), handler = std::move(handler), executor]() mutable {
              // The job and what it holds go before its result is handed
              // back, so the awaiting task never sees them still owned here.
              Out out = [&]() -> Out {
                F run = std::move(job);
                try {
                  return run();
                } catch (const std::exception& e) {
                  return std::unexpected(std::string("blocking task failed: ") + e.what());
                } catch (...) {
                  return std::unexpected(std::string("blocking task failed"));
                }
              }();
              boost::asio::post(executor, [handler = std::move(handler), out = std::move(out)]() mutable {
                std::move(handler)(std::move(out));
              });
            });
      },
      boost::asio::use_awaitable, std::move(job));
}

}  // namespace pelmo_desktop
