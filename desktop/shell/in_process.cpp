/*
 * Runs the daemon inside the desktop process: it tests that the port can be bound, starts the
 * daemon's state, serves that state on a detached thread and waits for the port to accept a
 * connection. The probe comes first so that a taken port ends the call before an engine is
 * started. The state is moved into the thread, so the caller keeps no handle to it.
 */
#include "shell/in_process.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "host/data_dir.h"
#include "base/log.h"
#include "series/tier.h"
#include "server/serve.h"
#include "server/start.h"
#include "base/thread.h"

namespace pelmo_desktop {
namespace {

using pelmo_core::net::SocketAddr;

// Together with the pause this bounds the sleeping at 50 x 20 ms, about one second.
constexpr int kPortWaitTries = 50;
constexpr auto kPortWaitPause = std::chrono::milliseconds(20);

// A socket of ours that closes itself; every descriptor is close-on-exec, so
// WinBox and the browser never inherit one.
class Socket {
 public:
  explicit Socket(int family) : fd_(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The system's own description of `code`, with no context word: callers read
// any failure of the probe as "another daemon is there".
std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

// Takes the family from the converted address, so the socket matches what bind or connect is given
// later.
int family_of(const SocketAddr& address) {
  sockaddr_storage storage{};
  pelmo_core::net::to_sockaddr(address, storage);
  return storage.ss_family;
}

// Binds a listener to `address` and closes it again: whether the port is free.
pelmo_core::Result<void> probe_port(const SocketAddr& address) {
  Socket probe(family_of(address));
  if (probe.fd() < 0) return pelmo_core::fail(errno_text(errno));
  // Lets the bind succeed while old connections on the port are still in TIME_WAIT; on Linux a
  // live listener still makes it fail.
  int on = 1;
  ::setsockopt(probe.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage storage{};
  socklen_t length = pelmo_core::net::to_sockaddr(address, storage);
  if (::bind(probe.fd(), reinterpret_cast<const sockaddr*>(&storage), length) != 0 ||
      ::listen(probe.fd(), 1) != 0) {
    // The text is made before the socket's destructor runs, since close could change errno.
    return pelmo_core::fail(errno_text(errno));
  }
  return {};
}

bool port_answers(const SocketAddr& address) {
  Socket client(family_of(address));
  if (client.fd() < 0) return false;
  sockaddr_storage storage{};
  socklen_t length = pelmo_core::net::to_sockaddr(address, storage);
  return ::connect(client.fd(), reinterpret_cast<const sockaddr*>(&storage), length) == 0;
}

}  // namespace

pelmo_core::Result<void> start_in_process(const SocketAddr& address) {
  if (auto probed = probe_port(address); !probed) return probed;

  pelmod::server::ServerOptions options;
  options.data_dir = pelmod::default_data_dir();
  options.tiers = pelmo_core::series::desktop_tiers();
  options.max_wait = std::chrono::milliseconds(10);
  options.drain_before_wait = true;
  options.bind = address;
  options.require_accounts = false;
  auto state = pelmod::server::start(std::move(options));
  if (!state) return pelmo_core::fail(state.error());

  // The lambda is mutable because the state is moved out of it again into the thread's body.
  auto api = pelmo_core::spawn_named("pelmo-api", [state = std::move(*state)]() mutable {
    api_thread_main(std::move(state));
  });
  if (!api) return pelmo_core::fail(api.error());
  // Nothing joins the thread, so a later serving failure reaches the log and not this function's
  // result.
  api->detach();

  for (int attempt = 0; attempt < kPortWaitTries; ++attempt) {
    if (port_answers(address)) break;
    std::this_thread::sleep_for(kPortWaitPause);
  }
  return {};
}

void api_thread_main(pelmod::server::AppState state) {
  auto served = pelmod::server::serve(std::move(state));
  if (!served) pelmo_core::log::get("pelmo_desktop").error("API stopped: {}", served.error().to_string());
}

}  // namespace pelmo_desktop
