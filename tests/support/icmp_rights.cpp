#include "icmp_rights.h"

#include <memory>

#include "icmp/probe.h"
#include "io/waker.h"

namespace pelmo_test {

std::optional<std::string> icmp_unavailable() {
  // Asked the way the engine asks: a worker opens its socket or says which right is missing.
  auto waker = pelmo_core::io::Waker::create();
  if (!waker) return "no wake-up for an ICMP worker: " + waker.error().to_string();
  auto wake = std::make_shared<const pelmo_core::io::Waker>(std::move(*waker));
  auto worker = pelmo_core::icmp::spawn_worker(pelmo_core::icmp::Family::V4, wake);
  if (!worker) return "needs ICMP rights: " + worker.error().to_string();
  return std::nullopt;
}

bool icmp_unusable(const pelmod::server::AppState& state) {
  const auto& counters = *state.engine.counters;
  return counters.sent.load() > 0 && counters.sent.load() == counters.send_errors.load();
}

}  // namespace pelmo_test
