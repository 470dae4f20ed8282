#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "api/service.h"
#include "error.h"
#include "ip.h"
#include "server/runtime.h"

namespace pelmod::tls {
struct TlsMaterial;
}

namespace pelmod::server {

struct AppState;

// What the serve loop serves: the router, and where.
struct ServeSetup {
  pelmo_core::net::SocketAddr bind;
  std::optional<pelmo_core::net::SocketAddr> tls_bind;
  std::shared_ptr<const tls::TlsMaterial> tls;  // HTTPS is served only with both this and tls_bind
  std::shared_ptr<const api::Service> service;
};

// The addresses the listeners were bound to (the real ports where port 0 was asked for).
struct Listening {
  pelmo_core::net::SocketAddr http;
  std::optional<pelmo_core::net::SocketAddr> https;
};

struct ServeHooks {
  // Called once every listener is bound, before anything is served.
  std::function<void(const Listening&)> listening;
  // Called with serve's error when it ends, which it does only by failing.
  std::function<void(pelmo_core::Error)> ended;
};

// The daemon's network front, started as a task on `runtime`: binds `bind`
// (failure: "bind {}" with the address, the system's error under it), logs
// "API on http://{}" (target pelmod::server, the address as configured), and
// with TLS binds the TLS listener too ("API on https://{}") before serving
// both with the same router. Every connection is served by a task of its own
// with its client's address. It ends only by failing: a failed TLS set-up
// (its error), or a serve loop's failure under "serve" or "serve TLS".
void spawn_serve(ApiRuntime& runtime, ServeSetup setup, ServeHooks hooks = {});

// What `state` is served with: its addresses and TLS material, and the router
// built once from it (api::router).
ServeSetup serve_setup(const AppState& state);

// The daemon's network front as the thread "pelmo-api" runs it: a runtime of
// its own (two workers and a blocking pool) serving `state`. Blocks the
// calling thread; returns only when serving has failed, with the error.
pelmo_core::Result<void> serve(AppState state);

}  // namespace pelmod::server
