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
// without a result; the error says so. Not a coroutine itself: g++ 12 copies
// the temporaries of a co_await expression into the coroutine's frame byte by
// byte, which breaks a job that holds a short text inside itself. Callers
// likewise build a job that holds texts before the co_await, not inside it.
template <class F>
boost::asio::awaitable<BlockingResult<std::invoke_result_t<F&>>> on_blocking_pool(F job) {
  using Out = BlockingResult<std::invoke_result_t<F&>>;
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(Out)>(
      [](auto handler, F job) {
        auto executor = boost::asio::get_associated_executor(handler);
        shell_runtime().spawn_blocking(
            [job = std::move(job), handler = std::move(handler), executor]() mutable {
              Out out = [&]() -> Out {
                try {
                  return job();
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
