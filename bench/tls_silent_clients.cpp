// Thousands of TCP clients that connect and then send nothing: to the TLS port
// (no handshake ever starts), then to the plain port (no request ever comes).
// While they are held (past the handshake limit, when the kernel hands the
// silent TLS ones over), a fresh client is served every quarter second; the
// figures are the slowest fresh client's answer time and how much the resident
// memory grew with the silent ones held. Targets: answered within 2 s, less
// than 100 MB more resident memory, with 3,000 silent connections.
// Usage: tls_silent_clients [clients] [seconds held]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include "frame/router.h"
#include "frame/service.h"
#include "api_server.h"
#include "host/descriptors.h"
#include "http_client.h"
#include "base/fd.h"
#include "shared/fping_loop.h"
#include "temp_dir.h"
#include "tls/material.h"

namespace {

using Clock = std::chrono::steady_clock;


double rss_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * 4096.0 / (1024.0 * 1024.0);
}

pelmo_core::Fd silent_connection(const pelmo_core::net::SocketAddr& to) {
  sockaddr_storage storage{};
  socklen_t length = pelmo_core::net::to_sockaddr(to, storage);
  pelmo_core::Fd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() >= 0 && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    return pelmo_core::Fd();
  }
  return fd;
}

struct Held {
  int connected = 0;
  int fresh = 0;          // fresh clients served
  double slowest_ms = 0;  // of the fresh clients; -1 when one got no answer
  double grown_mib = 0;
};

// Holds `count` silent connections to `to` and serves fresh clients meanwhile.
Held hold_silent(const pelmo_core::net::SocketAddr& to, int count, std::chrono::seconds held, bool tls) {
  Held figures;
  const double before = rss_mib();
  std::vector<pelmo_core::Fd> silent;
  silent.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    auto fd = silent_connection(to);
    if (fd.get() >= 0) ++figures.connected;
    silent.push_back(std::move(fd));
  }
  const auto until = Clock::now() + held;
  double most = 0;
  while (Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    auto started = Clock::now();
    auto answer = pelmo_test::fetch(to, pelmo_test::HttpRequest{"GET", "/x", {}, {}, {}, true}, tls);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    if (!answer || answer->status != 200) {
      figures.slowest_ms = -1;
      break;
    }
    figures.slowest_ms = std::max(figures.slowest_ms, ms);
    ++figures.fresh;
    most = std::max(most, rss_mib() - before);
  }
  figures.grown_mib = most;
  silent.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return figures;
}

std::string shown(const Held& h) {
  char text[160];
  if (h.slowest_ms < 0) {
    std::snprintf(text, sizeof text, "%d held, a fresh client got no answer, resident +%.1f MiB", h.connected,
                  h.grown_mib);
  } else {
    std::snprintf(text, sizeof text, "%d held, slowest of %d fresh clients %.1f ms, resident +%.1f MiB at most",
                  h.connected, h.fresh, h.slowest_ms, h.grown_mib);
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 3000;
  std::chrono::seconds held(argc > 2 ? std::atoi(argv[2]) : 20);
  // Both ends of every silent connection live in this process.
  auto limit = pelmod::raise_descriptor_limit();
  if (!limit || *limit < static_cast<std::uint64_t>(2 * count + 512)) {
    std::fprintf(stderr, "too few descriptors for %d silent clients\n", count);
    return 1;
  }

  pelmo_test::TempDir dir;
  auto material = pelmod::tls::load_or_create_certificate(dir.path(), {"127.0.0.1"}, false);
  if (!material) {
    std::fprintf(stderr, "certificate: %s\n", material.error().to_string().c_str());
    return 1;
  }
  pelmod::api::Router routes;
  routes.route("/x", "GET", pelmod::api::answer_now([](const pelmod::api::Request&) {
    return pelmod::api::Response::text(200, "x");
  }));
  auto any = *pelmo_core::net::parse_socket_addr("127.0.0.1:0");
  pelmo_test::ApiServer server(pelmod::server::ServeSetup{
      any, any, std::make_shared<const pelmod::tls::TlsMaterial>(std::move(*material)),
      std::make_shared<pelmod::api::Service>(std::move(routes), pelmod::api::Service::Layer{})});
  if (!server.serving()) {
    std::fprintf(stderr, "serve: %s\n", server.failure().value_or("").c_str());
    return 1;
  }
  auto warm = pelmo_test::fetch(*server.https(), pelmo_test::HttpRequest{"GET", "/x", {}, {}, {}, true}, true);
  auto warm_plain = pelmo_test::fetch(server.http(), pelmo_test::HttpRequest{"GET", "/x", {}, {}, {}, true});
  if (!warm || !warm_plain) {
    std::fprintf(stderr, "the server does not answer\n");
    return 1;
  }
  const double start = rss_mib();
  Held tls = hold_silent(*server.https(), count, held, true);
  Held plain = hold_silent(server.http(), count, held, false);

  std::printf("silent clients %d for %lld s (resident %.1f MiB at the start, load %s): HTTPS %s; HTTP %s\n", count,
              static_cast<long long>(held.count()), start, pelmo_bench::load_average().c_str(), shown(tls).c_str(),
              shown(plain).c_str());
  return tls.slowest_ms >= 0 && plain.slowest_ms >= 0 ? 0 : 1;
}
