/*
 * Runs the API on a runtime of its own while the calling thread blocks on a future. A serve
 * failure or a stop request settles that future, and the runtime is destroyed before the result
 * goes back.
 */
#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include "server/routes.h"
#include "server/process.h"
#include "server/serve.h"
#include "state/app_state.h"

namespace pelmod::server {

ServeSetup serve_setup(const AppState& state) {
  return ServeSetup{state.bind, state.tls_bind, state.tls, router(state)};
}

pelmo_core::Result<void> serve(AppState state, std::stop_token stop) {
  prepare_process();
  auto runtime = ApiRuntime::start();
  if (!runtime) return std::unexpected(runtime.error());
  // Settled once: by serve's failure, or by the stop.
  auto outcome = std::make_shared<std::promise<std::optional<pelmo_core::Error>>>();
  auto settled = std::make_shared<std::once_flag>();
  // A failure and a stop can arrive on different threads, and a second set_value would throw, so
  // the first one wins.
  auto settle = [outcome, settled](std::optional<pelmo_core::Error> error) {
    std::call_once(*settled, [&] { outcome->set_value(std::move(error)); });
  };
  auto ended = outcome->get_future();
  spawn_serve(**runtime, serve_setup(state), ServeHooks{{}, [settle](pelmo_core::Error error) { settle(std::move(error)); }});
  std::optional<pelmo_core::Error> failure;
  {
    // If the stop was asked for earlier, the callback runs right here and get() returns at once.
    std::stop_callback on_stop(stop, [settle] { settle(std::nullopt); });
    failure = ended.get();
  }
  // Cancels the listeners and connections and joins the runtime's threads.
  runtime->reset();
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

}  // namespace pelmod::server
