/*
 * Starts a serve loop and turns its two callbacks into one blocking wait: the constructor sleeps
 * on a future until a hook settles it, with the bound addresses or with the error text.
 */
#include "api_server.h"

#include <future>
#include <stdexcept>
#include <variant>

namespace pelmo_test {

ApiServer::ApiServer(pelmod::server::ServeSetup setup) {
  auto runtime = pelmod::server::ApiRuntime::start();
  if (!runtime) throw std::runtime_error(runtime.error().to_string());
  runtime_ = std::move(*runtime);

  using Outcome = std::variant<pelmod::server::Listening, std::string>;
  // The hooks share ownership because they may still be called after the constructor has returned.
  auto outcome = std::make_shared<std::promise<Outcome>>();
  auto settled = std::make_shared<std::once_flag>();
  pelmod::server::ServeHooks hooks;
  hooks.listening = [outcome, settled](const pelmod::server::Listening& bound) {
    // A promise takes one value only; the flag drops a later report, such as an end after
    // listening.
    std::call_once(*settled, [&] { outcome->set_value(bound); });
  };
  hooks.ended = [outcome, settled](pelmo_core::Error error) {
    std::call_once(*settled, [&] { outcome->set_value(error.to_string()); });
  };
  auto future = outcome->get_future();
  pelmod::server::spawn_serve(*runtime_, std::move(setup), std::move(hooks));
  Outcome result = future.get();
  if (auto* bound = std::get_if<pelmod::server::Listening>(&result)) {
    listening_ = *bound;
  } else {
    failure_ = std::get<std::string>(result);
  }
}

ApiServer::~ApiServer() { runtime_.reset(); }

}  // namespace pelmo_test
