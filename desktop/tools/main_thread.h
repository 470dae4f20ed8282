#pragma once

#include <functional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pelmo_desktop::tools {

// Queues `job` for the GTK main thread, where every widget and the clipboard
// live, through the window layer's post_to_main: it runs on a later iteration
// of the main loop, also when called from the main thread itself.
void run_on_main(std::move_only_function<void()> job);

// Runs `job` on the GTK main thread and resumes the awaiting task on its own
// executor with the job's value. Not a coroutine itself, for the reason
// on_blocking_pool gives.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_main_thread(F job) {
  using Out = std::invoke_result_t<F&>;
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(Out)>(
      [](auto handler, F job) {
        auto executor = boost::asio::get_associated_executor(handler);
        run_on_main([job = std::move(job), handler = std::move(handler), executor]() mutable {
          Out out = job();
          boost::asio::post(executor, [handler = std::move(handler), out = std::move(out)]() mutable {
            std::move(handler)(std::move(out));
          });
        });
      },
      boost::asio::use_awaitable, std::move(job));
}

}  // namespace pelmo_desktop::tools
