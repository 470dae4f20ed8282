// The limiter's memory under the over-long-name attack: failed sign-ins with
// names of nearly 2 MiB (the body limit), one from each of many loopback
// addresses, against the real daemon's sign-in on a clock the benchmark moves.
// The limiter keeps a bounded key per name, so the resident memory comes back
// near its start once the window has passed (with the allocator returning
// large blocks, as the daemon's program sets it).
// Usage: sign_in_memory [addresses]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <malloc.h>
#include <nlohmann/json.hpp>

#include "guard/guard.h"
#include "access/sign_in.h"
#include "accounts.h"
#include "frame/router.h"
#include "frame/service.h"
#include "api_server.h"
#include "auth/sign_in_limiter.h"
#include "daemon_server.h"
#include "http_client.h"
#include "base/memory.h"

namespace {

double rss_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * 4096.0 / (1024.0 * 1024.0);
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace

int main(int argc, char** argv) {
  const int addresses = argc > 1 ? std::atoi(argv[1]) : 400;
  // As the daemon's program does; PELMO_BENCH_DEFAULT_MALLOC=1 shows the allocator's default.
  if (std::getenv("PELMO_BENCH_DEFAULT_MALLOC") == nullptr) pelmo_core::return_large_blocks();
  pelmo_test::DaemonServer daemon({.accounts = true});
  pelmo_test::add_account(daemon, "ann", "admin", std::string("correct horse battery"));
  auto offset = std::make_shared<std::atomic<std::int64_t>>(0);
  const auto base = std::chrono::steady_clock::now();
  pelmod::access::MonoNow now = [offset, base] { return base + std::chrono::seconds(offset->load()); };
  pelmod::api::Router routes;
  auto state = daemon.state();
  routes.route("/api/auth/login", "POST", [state, now](pelmod::api::Request request, pelmod::api::Reply reply) {
    pelmod::access::login(state, std::move(request), std::move(reply), now);
  });
  pelmo_test::ApiServer server(pelmod::server::ServeSetup{
      *pelmo_core::net::parse_socket_addr("127.0.0.1:0"), std::nullopt, nullptr,
      std::make_shared<pelmod::api::Service>(std::move(routes), [state](pelmod::api::Request& request) {
        return pelmod::access::guard(*state.store, *state.access, request);
      })});

  auto sign_in = [&](const std::string& name, std::optional<pelmo_core::net::IpAddr> from) {
    pelmo_test::HttpRequest request{"POST", "/api/auth/login", {{"Content-Type", "application/json"}},
                                    nlohmann::json{{"username", name}, {"password", "wrong horse battery"}}.dump(),
                                    {}, true};
    auto client = pelmo_test::HttpClient::plain(server.http(), from);
    auto answer = client.send(request);
    return answer ? answer->status : 0;
  };
  // Warm up: the dummy hash, the hashing threads' memory, the connection buffers.
  for (int i = 0; i < 8; ++i) sign_in(fmt::format("warm{}", i), std::nullopt);
  const double start = rss_mib();

  std::atomic<int> next = 0, failed = 0;
  std::vector<std::jthread> clients;
  for (int t = 0; t < 16; ++t) {
    clients.emplace_back([&] {
      for (int i = next++; i < addresses; i = next++) {
        std::string name = fmt::format("{:06}", i) + std::string((2 << 20) - 200, 'n');
        auto from = pelmo_core::net::IpAddr::v4(127, 88, static_cast<std::uint8_t>(i / 250),
                                                static_cast<std::uint8_t>(1 + i % 250));
        failed += sign_in(name, from) == 401;
      }
    });
  }
  clients.clear();
  const double attacked = rss_mib();
  std::size_t keys = 0;
  if (auto limiter = state.access->limiter.lock()) keys = (*limiter)->user_keys();

  // The window passes; the next sign-in sweeps the expired keys out.
  offset->store(std::chrono::duration_cast<std::chrono::seconds>(pelmod::auth::SignInLimiter::kWindow +
                                                                 pelmod::auth::SignInLimiter::kSweepEvery)
                    .count());
  sign_in("after", std::nullopt);
  std::size_t keys_after = 0;
  if (auto limiter = state.access->limiter.lock()) keys_after = (*limiter)->user_keys();
  const double after = rss_mib();
  malloc_trim(0);
  const double trimmed = rss_mib();

  std::printf("%s\n", fmt::format("{} failed sign-ins with 2 MiB names from {} addresses: resident {:.0f} MiB at "
                                  "start, {:.0f} MiB after the attack ({} name keys), {:.0f} MiB once the window "
                                  "passed ({} keys; {:.0f} MiB after malloc_trim), {:+.0f} MiB from start; load {}",
                                  failed.load(), addresses, start, attacked, keys, after, keys_after, trimmed,
                                  after - start, load_average())
                          .c_str());
  return after - start < 20 ? 0 : 1;
}
