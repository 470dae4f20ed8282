// Thousands of TCP clients that connect to the TLS port and never start their
// handshake. The pending handshakes are bounded, so the resident memory stays
// near its starting point however many wait; the rest wait in the kernel's
// backlog.
// Usage: tls_silent_clients [clients]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/socket.h>

#include "api/router.h"
#include "api/service.h"
#include "api_server.h"
#include "http_client.h"
#include "io/fd.h"
#include "temp_dir.h"
#include "tls/accept.h"
#include "tls/material.h"

namespace {

double rss_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * 4096.0 / (1024.0 * 1024.0);
}

pelmo_core::io::Fd silent_connection(const pelmo_core::net::SocketAddr& to) {
  sockaddr_storage storage{};
  socklen_t length = pelmo_core::net::to_sockaddr(to, storage);
  pelmo_core::io::Fd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() >= 0) ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 3000;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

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
  double before = rss_mib();

  std::vector<pelmo_core::io::Fd> silent;
  for (int i = 0; i < count; ++i) silent.push_back(silent_connection(*server.https()));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  double with_silent = rss_mib();
  silent.clear();

  std::printf("silent TLS clients %d: resident %.1f MiB before, %.1f MiB while they wait (%zu handshake slots)\n",
              count, before, with_silent, pelmod::tls::AcceptTimes{}.handshake_slots);
  return warm ? 0 : 1;
}
