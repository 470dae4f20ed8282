#include "host/socket_owner.h"

#include <array>
#include <cstring>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "base/fd.h"

namespace pelmod {
namespace {

using pelmo_core::net::IpAddr;
using pelmo_core::net::SocketAddr;

// Both ends of one family: an IPv4-mapped pair is asked for as IPv4, where the
// kernel keeps such connections.
struct Tuple {
  int family = AF_INET;
  SocketAddr near;
  SocketAddr far;
};

Tuple tuple_of(const SocketAddr& near, const SocketAddr& far) {
  SocketAddr n{near.ip.unmapped(), near.port};
  SocketAddr f{far.ip.unmapped(), far.port};
  if (n.ip.is_v4() && f.ip.is_v4()) return {AF_INET, n, f};
  return {AF_INET6, near, far};
}

void put_address(const IpAddr& ip, __be32 (&out)[4]) {
  std::memcpy(out, ip.bytes.data(), ip.is_v4() ? 4 : 16);
}

IpAddr address_of(int family, const __be32 (&in)[4]) {
  std::array<std::uint8_t, 16> bytes{};
  std::memcpy(bytes.data(), in, sizeof(bytes));
  if (family == AF_INET) return IpAddr::v4(bytes[0], bytes[1], bytes[2], bytes[3]);
  return IpAddr::v6(bytes).unmapped();
}

// Whether the kernel's answer describes the socket asked for: the lookup
// falls back to a listening socket on the port when no connection matches.
bool describes(const inet_diag_msg& msg, const Tuple& tuple, bool listener) {
  if ((msg.idiag_state == TCP_LISTEN) != listener) return false;
  if (ntohs(msg.id.idiag_sport) != tuple.near.port) return false;
  if (listener) return true;
  if (ntohs(msg.id.idiag_dport) != tuple.far.port) return false;
  return address_of(msg.idiag_family, msg.id.idiag_src) == tuple.near.ip.unmapped() &&
         address_of(msg.idiag_family, msg.id.idiag_dst) == tuple.far.ip.unmapped();
}

// The owner of the socket that the kernel finds for a connection from
// `tuple.far` to `tuple.near`: that connection itself, or with `listener` the
// listening socket such a connection would reach.
std::optional<std::uint32_t> ask(const Tuple& tuple, bool listener) {
  pelmo_core::Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return std::nullopt;
  // The kernel answers while it takes the request; the limit only guards against a lost answer.
  timeval limit{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));

  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof(request);
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.body.sdiag_family = static_cast<std::uint8_t>(tuple.family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0U;
  request.body.id.idiag_sport = htons(tuple.near.port);
  request.body.id.idiag_dport = htons(tuple.far.port);
  put_address(tuple.near.ip, request.body.id.idiag_src);
  put_address(tuple.far.ip, request.body.id.idiag_dst);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &request, sizeof(request), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel)) !=
      static_cast<ssize_t>(sizeof(request))) {
    return std::nullopt;
  }
  alignas(nlmsghdr) std::array<char, 8192> answer{};
  ssize_t got = ::recv(fd.get(), answer.data(), answer.size(), 0);
  if (got <= 0) return std::nullopt;
  int left = static_cast<int>(got);
  for (auto* msg = reinterpret_cast<const nlmsghdr*>(answer.data()); NLMSG_OK(msg, left); msg = NLMSG_NEXT(msg, left)) {
    if (msg->nlmsg_type != SOCK_DIAG_BY_FAMILY || msg->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(msg));
    if (!describes(*diag, tuple, listener)) continue;
    // No inode: no process holds the socket any more, and a closed connection's
    // remains report user 0 whoever made them.
    if (diag->idiag_inode == 0) return std::nullopt;
    return diag->idiag_uid;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> socket_owner(const SocketAddr& near, const SocketAddr& far) {
  return ask(tuple_of(near, far), false);
}

std::optional<std::uint32_t> listener_owner(const SocketAddr& at) {
  // No connection comes from port 0, so only the listener can answer.
  return ask(tuple_of(at, SocketAddr{at.ip, 0}), true);
}

std::uint32_t own_user() { return static_cast<std::uint32_t>(::geteuid()); }

}  // namespace pelmod
