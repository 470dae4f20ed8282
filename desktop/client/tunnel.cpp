/*
 * Runs the loopback listener through which the desktop reaches a pinned https server. start_tunnel
 * reuses the running tunnel when address and pin are the same, and otherwise stops it, binds a new
 * listener and spawns an accept task on its own strand. One slot, guarded by its mutex, records
 * the current tunnel. The ending task clears that slot through a generation number, so a late
 * ending cannot remove its successor.
 */
#include "client/tunnel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/log.h"
#include "commands/shell_runtime.h"
#include "tls/address.h"

namespace pelmo_desktop {
namespace {

namespace asio = boost::asio;
using Strand = asio::strand<asio::io_context::executor_type>;

// What stops one accept task: its cancellation signal, emitted on its strand
// (the only thread that touches the task's cancellation state).
struct AcceptTask {
  explicit AcceptTask(Strand s) : strand(std::move(s)) {}
  Strand strand;
  asio::cancellation_signal signal;

  // The signal is emitted from the strand, since the caller may be on another thread. The posted
  // work holds a reference, so the task object lives until then.
  static void stop(const std::shared_ptr<AcceptTask>& task) {
    asio::post(task->strand, [task] { task->signal.emit(asio::cancellation_type::terminal); });
  }
};

struct Tunnel {
  std::string key;
  std::shared_ptr<AcceptTask> task;
  std::uint16_t port = 0;
  std::uint64_t generation = 0;
};

// `mutex` guards both other members. `generations` only grows, so no two tunnels of one process
// share a number.
struct Slot {
  std::mutex mutex;
  std::optional<Tunnel> tunnel;
  std::uint64_t generations = 0;
};

Slot& tunnel_slot() {
  static Slot slot;
  return slot;
}

std::string system_text(int err) { return std::system_category().message(err); }

// A listener on 127.0.0.1:`port`, or the errno of the failure.
std::expected<pelmo_core::Fd, int> bind_listener(std::uint16_t port) {
  pelmo_core::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return std::unexpected(errno);
  // Lets the preferred port be bound again while closed connections of an earlier listener still
  // linger in the system.
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Binding to loopback alone keeps other computers from connecting to the plain-HTTP end.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return std::unexpected(errno);
  if (::listen(fd.get(), SOMAXCONN) != 0) return std::unexpected(errno);
  return fd;
}

}  // namespace

// The same address gives the same port on later runs, so the page keeps its origin as long as that
// port is free. The result lies between 41000 and 41999: an empty address leaves the start value,
// whose remainder is 37, and gives 41037.
std::uint16_t preferred_tunnel_port(std::string_view address) {
  std::uint64_t h = 14695981039346656037ull;
  // Read as unsigned, so that bytes above 127 are not sign-extended into the hash.
  for (unsigned char b : address) {
    h ^= b;
    h *= 1099511628211ull;
  }
  return static_cast<std::uint16_t>(41000 + h % 1000);
}

asio::awaitable<void> tunnel_accept_loop(pelmo_core::Fd listener_fd, std::string host, std::uint16_t port,
                                         pelmod::tls::Fingerprint pin, pelmod::tls::TunnelTimes times) {
  asio::ip::tcp::acceptor listener(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  listener.assign(asio::ip::tcp::v4(), listener_fd.get(), ec);
  if (ec) {
    pelmo_core::log::get("pelmo_desktop").error("local tunnel: {}", ec.message());
    co_return;
  }
  // The acceptor owns the descriptor from here, and releasing it prevents a second close. On the
  // failure path above, `listener_fd` still closes it.
  listener_fd.release();
  // Connections get the context's own executor, not the strand that the accept loop runs on.
  boost::asio::any_io_executor connections = shell_runtime().context().get_executor();
  co_await pelmod::tls::serve_tunnel(std::move(listener), std::move(host), port, pin, std::move(connections), times);
}

std::expected<std::uint16_t, std::string> start_tunnel(std::string_view address, std::string_view pin) {
  // Address and pin are checked before the slot is touched, so a bad one leaves the running tunnel
  // alone.
  auto target = pelmod::tls::parse_https_address(address);
  if (!target) return std::unexpected(fmt::format("{} is not an https:// address", address));
  auto pin_bytes = pelmod::tls::parse_fingerprint(pin);
  if (!pin_bytes) return std::unexpected("the trusted fingerprint is not valid");
  std::string key = fmt::format("{}|{}", address, pin);

  Slot& slot = tunnel_slot();
  // Held to the end of the function, so two callers cannot both open a tunnel.
  std::lock_guard lock(slot.mutex);
  if (slot.tunnel && slot.tunnel->key == key) return slot.tunnel->port;
  if (slot.tunnel) {
    AcceptTask::stop(slot.tunnel->task);
    slot.tunnel.reset();
  }

  auto fd = bind_listener(preferred_tunnel_port(address));
  // The preferred port may be taken, even by the tunnel just stopped: its stop is only posted, and
  // a new pin for the same address asks for the same port.
  if (!fd) fd = bind_listener(0);
  if (!fd) return std::unexpected(fmt::format("local tunnel: {}", system_text(fd.error())));
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // With port 0 the system chose the number, so it has to be asked for.
  if (::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::unexpected(system_text(errno));
  const std::uint16_t local_port = ntohs(local.sin_port);

  auto task = std::make_shared<AcceptTask>(asio::make_strand(shell_runtime().context()));
  const std::uint64_t generation = ++slot.generations;
  asio::co_spawn(task->strand, tunnel_accept_loop(std::move(*fd), target->host, target->port, *pin_bytes),
                 // The handler holds the task's signal until the task has ended:
                 // the coroutine uses its slot until then.
                 asio::bind_cancellation_slot(task->signal.slot(), [generation, task](std::exception_ptr) {
                   // An ended task leaves no dead port behind for later calls.
                   Slot& s = tunnel_slot();
                   std::lock_guard ended(s.mutex);
                   // If tunnel 1 is replaced by tunnel 2 and its handler runs afterwards, the slot
                   // holds 2, the numbers differ and the new tunnel stays.
                   if (s.tunnel && s.tunnel->generation == generation) s.tunnel.reset();
                 }));
  pelmo_core::log::get("pelmo_desktop").info("tunnel 127.0.0.1:{} -> {}", local_port, address);
  slot.tunnel = Tunnel{std::move(key), std::move(task), local_port, generation};
  return local_port;
}

}  // namespace pelmo_desktop
