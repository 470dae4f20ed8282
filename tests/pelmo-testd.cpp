// The daemon fixture of the black-box tests: starts the daemon the way the
// desktop's in-process start does and runs until SIGINT or SIGTERM.
//
//   pelmo-testd --data DIR --bind ADDR [--tls-bind ADDR] [--tls-name NAME]... [--accounts]
#include <chrono>
#include <csignal>
#include <stop_token>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "ip.h"
#include "log.h"
#include "series/tier.h"
#include "server/serve.h"
#include "server/start.h"
#include "thread.h"

namespace {

struct Options {
  std::string data;
  std::string bind;
  std::string tls_bind;
  std::vector<std::string> tls_names;
  bool accounts = false;
};

int usage(const char* why) {
  std::fprintf(stderr,
               "pelmo-testd: %s\nusage: pelmo-testd --data DIR --bind ADDR [--tls-bind ADDR] "
               "[--tls-name NAME]... [--accounts]\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  pelmo_core::log::init();
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (arg == "--accounts") {
      opt.accounts = true;
    } else if (arg == "--data" || arg == "--bind" || arg == "--tls-bind" || arg == "--tls-name") {
      if ((v = value()) == nullptr) return usage("missing value");
      if (arg == "--data") opt.data = v;
      if (arg == "--bind") opt.bind = v;
      if (arg == "--tls-bind") opt.tls_bind = v;
      if (arg == "--tls-name") opt.tls_names.emplace_back(v);
    } else {
      return usage("unknown argument");
    }
  }
  if (opt.data.empty() || opt.bind.empty()) return usage("--data and --bind are required");
  if (!pelmo_core::net::parse_socket_addr(opt.bind)) return usage("--bind must be an address with a port");
  if (!opt.tls_bind.empty() && !pelmo_core::net::parse_socket_addr(opt.tls_bind)) {
    return usage("--tls-bind must be an address with a port");
  }

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto& log = pelmo_core::log::get("pelmo_testd");
  log.info("daemon fixture: data {}, bind {}", opt.data, opt.bind);

  pelmod::server::ServerOptions options;
  options.data_dir = opt.data;
  options.tiers = pelmo_core::series::desktop_tiers();
  options.max_wait = std::chrono::milliseconds(10);
  options.drain_before_wait = true;
  options.tls_names = opt.tls_names;
  options.bind = *pelmo_core::net::parse_socket_addr(opt.bind);
  if (!opt.tls_bind.empty()) options.tls_bind = pelmo_core::net::parse_socket_addr(opt.tls_bind);
  options.require_accounts = opt.accounts;
  auto state = pelmod::server::start(std::move(options));
  if (!state) {
    log.error("start: {}", state.error().to_string());
    return 1;
  }

  // As the desktop does: the thread "pelmo-api" serves until serving fails or
  // the stop, which ends it before the process exits.
  std::stop_source stop_api;
  auto api = pelmo_core::spawn_named("pelmo-api", [state = *state, stop = stop_api.get_token()] {
    auto served = pelmod::server::serve(state, stop);
    if (!served) pelmo_core::log::get("pelmo_testd").error("API stopped: {}", served.error().to_string());
  });
  if (!api) {
    log.error("start the API thread: {}", api.error().to_string());
    return 1;
  }

  int sig = 0;
  sigwait(&stop, &sig);
  log.info("stopping on signal {}", sig);
  stop_api.request_stop();
  api->join();
  return 0;
}
