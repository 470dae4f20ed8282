#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/error.h"
#include "base/ip.h"
#include "frame/service.h"
#include "server/connection.h"
#include "server/runtime.h"
#include "tls/accept.h"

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
  HttpLimits limits{};
  tls::AcceptTimes accept{};
  std::size_t descriptor_reserve = AcceptGate::kReserve;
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
// with its client's address; both listeners stop accepting while fewer than
// `descriptor_reserve` descriptors are free, and close the connections that
// have waited longest for a request to make room. It ends by failing (a failed
// TLS set-up with its error, or a serve loop that failed or stopped while the
// other served, under "serve" or "serve TLS"), or when the runtime goes.
void spawn_serve(ApiRuntime& runtime, ServeSetup setup, ServeHooks hooks = {});

// What `state` is served with: its addresses and TLS material, and the router
// built once from it (server/routes.h).
ServeSetup serve_setup(const AppState& state);

// The daemon's network front as the thread "pelmo-api" runs it: a runtime of
// its own (two workers and a blocking pool) serving `state`. Blocks the
// calling thread until serving fails (its error), or until `stop` is asked
// for: then the listeners, the connections and the runtime's threads have
// all ended when it returns, and the process may exit.
pelmo_core::Result<void> serve(AppState state, std::stop_token stop = {});

}  // namespace pelmod::server
