// The daemon fixture of the tests that need the daemon in a process of its
// own (the browser tests, the black-box daemon tests) and of the benchmarks:
// starts the daemon the way the desktop's in-process start does and runs until
// SIGINT or SIGTERM, or until serving fails (exit status 1). `--help` lists the
// options; a wrong command line exits with status 2.
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/ip.h"
#include "base/log.h"
#include "base/memory.h"
#include "series/tier.h"
#include "server/serve.h"
#include "server/start.h"
#include "base/thread.h"

namespace {

constexpr std::string_view kProgram = "pelmo-testd";

struct Options {
  std::string data;
  std::string bind;
  std::string tls_bind;
  std::vector<std::string> tls_names;
  bool accounts = false;
  bool help = false;
};

// One option of the command line: its name, the value it takes (empty for a
// flag) and its line in the help.
struct OptionSpec {
  std::string_view name;
  std::string_view value;
  std::string_view help;
};

constexpr std::array kOptions = {
    OptionSpec{"--data", "DIR", "data folder: database, keys, series files (made private when missing); required"},
    OptionSpec{"--bind", "ADDR:PORT", "the HTTP API's address, e.g. 127.0.0.1:4178 or [::1]:4178; required"},
    OptionSpec{"--tls-bind", "ADDR:PORT", "also serve HTTPS there (then every request needs an account)"},
    OptionSpec{"--tls-name", "NAME", "a name for the TLS certificate, repeatable (default: the TLS address)"},
    OptionSpec{"--accounts", "", "require accounts also on a loopback-only daemon"},
    OptionSpec{"--help", "", "print this help and exit"},
};

std::string usage_text() {
  std::string text = fmt::format("usage: {} --data DIR --bind ADDR:PORT [option...]\n", kProgram);
  for (const OptionSpec& o : kOptions) {
    std::string left = o.value.empty() ? std::string(o.name) : fmt::format("{} {}", o.name, o.value);
    text += fmt::format("  {:<22} {}\n", left, o.help);
  }
  return text;
}

const OptionSpec* find_option(std::string_view name) {
  for (const OptionSpec& o : kOptions) {
    if (o.name == name || (name == "-h" && o.name == "--help")) return &o;
  }
  return nullptr;
}

// The options, or the line that says what is wrong with them.
std::variant<Options, std::string> parse(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    const OptionSpec* spec = find_option(arg);
    if (spec == nullptr) return fmt::format("unknown argument \"{}\"", arg);
    std::string_view name = spec->name;
    if (spec->value.empty()) {
      if (name == "--help") opt.help = true;
      if (name == "--accounts") opt.accounts = true;
      continue;
    }
    if (i + 1 >= argc) return fmt::format("{} needs a value ({})", name, spec->value);
    std::string value = argv[++i];
    if (name == "--data") opt.data = value;
    if (name == "--bind") opt.bind = value;
    if (name == "--tls-bind") opt.tls_bind = value;
    if (name == "--tls-name") opt.tls_names.push_back(value);
  }
  if (opt.help) return opt;
  if (opt.data.empty()) return std::string("--data is required");
  if (opt.bind.empty()) return std::string("--bind is required");
  if (!pelmo_core::net::parse_socket_addr(opt.bind)) {
    return fmt::format("--bind \"{}\" is not an address with a port", opt.bind);
  }
  if (!opt.tls_bind.empty() && !pelmo_core::net::parse_socket_addr(opt.tls_bind)) {
    return fmt::format("--tls-bind \"{}\" is not an address with a port", opt.tls_bind);
  }
  return opt;
}

// Set by the API thread when serving has failed, before it wakes the main thread.
std::atomic<bool> serve_failed{false};

}  // namespace

int main(int argc, char** argv) {
  auto parsed = parse(argc, argv);
  if (auto* why = std::get_if<std::string>(&parsed)) {
    std::fprintf(stderr, "%s: %s\n%s", kProgram.data(), why->c_str(), usage_text().c_str());
    return 2;
  }
  const Options& opt = std::get<Options>(parsed);
  if (opt.help) {
    std::fputs(usage_text().c_str(), stdout);
    return 0;
  }
  pelmo_core::return_large_blocks();
  pelmo_core::log::init();

  // Every thread inherits this mask, so only the main thread's sigwait takes
  // them; SIGUSR1 is how the API thread reports that serving failed.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGUSR1);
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

  // As the desktop does, the thread "pelmo-api" serves until serving fails or
  // the stop, which ends it before the process exits; unlike the desktop, the
  // fixture ends when serving fails, so that a caller sees no silent daemon.
  std::stop_source stop_api;
  pthread_t main_thread = pthread_self();
  auto api = pelmo_core::spawn_named("pelmo-api", [state = *state, stop = stop_api.get_token(), main_thread] {
    auto served = pelmod::server::serve(state, stop);
    if (served) return;
    pelmo_core::log::get("pelmo_testd").error("API stopped: {}", served.error().to_string());
    serve_failed = true;
    pthread_kill(main_thread, SIGUSR1);
  });
  if (!api) {
    log.error("start the API thread: {}", api.error().to_string());
    return 1;
  }

  for (;;) {
    int sig = 0;
    sigwait(&stop, &sig);
    if (serve_failed) {
      api->join();
      return 1;
    }
    if (sig == SIGUSR1) continue;  // not ours
    log.info("stopping on signal {}", sig);
    stop_api.request_stop();
    api->join();
    return 0;
  }
}
