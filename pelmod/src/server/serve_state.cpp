#include <future>
#include <memory>

#include "api/routes.h"
#include "state/app_state.h"
#include "server/serve.h"

namespace pelmod::server {

ServeSetup serve_setup(const AppState& state) {
  return ServeSetup{state.bind, state.tls_bind, state.tls, api::router(state)};
}

pelmo_core::Result<void> serve(AppState state) {
  auto runtime = ApiRuntime::start();
  if (!runtime) return std::unexpected(runtime.error());
  auto failed = std::make_shared<std::promise<pelmo_core::Error>>();
  auto outcome = failed->get_future();
  spawn_serve(**runtime, serve_setup(state),
              ServeHooks{{}, [failed](pelmo_core::Error error) { failed->set_value(std::move(error)); }});
  return std::unexpected(outcome.get());
}

}  // namespace pelmod::server
