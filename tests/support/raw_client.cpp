/*
 * Connects in the constructor, then sends and reads plain bytes on that one socket. A failed
 * socket or connect does not throw but leaves connected() false, so a test checks that first.
 * close() sets the descriptor to -1, which lets the destructor call it again.
 */
#include "raw_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace pelmo_test {

RawClient::RawClient(const pelmo_core::net::SocketAddr& to) {
  fd_ = ::socket(to.ip.is_v4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // Set before connecting, because on Linux the send limit bounds connect() too.
  timeval limit{30, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_storage ss{};
  socklen_t len = pelmo_core::net::to_sockaddr(to, ss);
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0;
}

RawClient::~RawClient() { close(); }

pelmo_core::net::SocketAddr RawClient::local() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  return pelmo_core::net::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len).value_or(pelmo_core::net::SocketAddr{});
}

bool RawClient::send(const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // The kernel may take only part of the data. MSG_NOSIGNAL turns a closed peer into an error
    // instead of a fatal SIGPIPE.
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void RawClient::shutdown_send() { ::shutdown(fd_, SHUT_WR); }

std::string RawClient::read_all() {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // A time-out or error ends the reading like a close, and what came before is kept.
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace pelmo_test
