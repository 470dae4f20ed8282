/*
 * Binds a non-blocking UDP socket and moves single datagrams through it, turning failed system
 * calls into error results. Addresses pass to and from the system in a sockaddr_storage, which has
 * room for either family. The family is fixed at bind; afterwards sending and receiving need no
 * set order and keep no state here.
 */
#include "io/udp.h"

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace pelmo_core::io {

Result<UdpSocket> UdpSocket::bind(const net::SocketAddr& local) {
  int family = local.ip.is_v4() ? AF_INET : AF_INET6;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return fail(os_error("udp socket", errno));
  UdpSocket socket(fd);
  if (family == AF_INET6) {
    int on = 1;
    // This has to come before bind, where it takes effect; it also leaves the same port free for a
    // separate IPv4 socket.
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
      return fail(os_error("udp socket", errno));
    }
  }
  sockaddr_storage address{};
  socklen_t length = net::to_sockaddr(local, address);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    return fail(os_error(fmt::format("bind {}", net::to_string(local)), errno));
  }
  return socket;
}

Result<void> UdpSocket::send_to(std::span<const std::uint8_t> datagram,
                                const net::SocketAddr& to) const {
  sockaddr_storage address{};
  socklen_t length = net::to_sockaddr(to, address);
  ssize_t n = ::sendto(fd_.get(), datagram.data(), datagram.size(), MSG_DONTWAIT,
                       reinterpret_cast<const sockaddr*>(&address), length);
  if (n < 0) return fail(os_error("sendto", errno));
  return {};
}

Result<std::optional<UdpSocket::Received>> UdpSocket::receive(std::span<std::uint8_t> buffer) const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // MSG_TRUNC makes the call return the datagram's full length even when the buffer is shorter.
  ssize_t n = ::recvfrom(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                         reinterpret_cast<sockaddr*>(&address), &length);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<Received>{};
    return fail(os_error("recvfrom", errno));
  }
  auto from = net::from_sockaddr(reinterpret_cast<const sockaddr*>(&address), length);
  if (!from) return fail("recvfrom: unknown address family");
  // A 1500-byte datagram read into 512 bytes gives n = 1500 and got = 512, so the caller never
  // reads past the buffer. An empty datagram gives length 0, which is distinct from none.
  std::size_t got = std::min(static_cast<std::size_t>(n), buffer.size());
  return std::optional<Received>(Received{got, *from});
}

Result<net::SocketAddr> UdpSocket::local_address() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail(os_error("getsockname", errno));
  }
  // After a bind to port 0 this holds the port the system picked.
  auto local = net::from_sockaddr(reinterpret_cast<const sockaddr*>(&address), length);
  if (!local) return fail("getsockname: unknown address family");
  return *local;
}

}  // namespace pelmo_core::io
