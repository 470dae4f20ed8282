#include "host/tcp_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>


#include "host/await.h"

namespace pelmod {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

error_code last_error() { return error_code(errno, boost::system::system_category()); }

// A stream socket of `protocol`'s family, close-on-exec, or -1 with errno set.
int new_socket(const tcp& protocol) { return ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, protocol.protocol()); }

template <class Socket>
error_code open_any(Socket& socket, const tcp& protocol) {
  int fd = new_socket(protocol);
  if (fd < 0) return last_error();
  error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

}  // namespace

error_code open_tcp(tcp::socket& socket, const tcp& protocol) { return open_any(socket, protocol); }
error_code open_tcp(tcp::acceptor& acceptor, const tcp& protocol) { return open_any(acceptor, protocol); }

asio::awaitable<std::tuple<error_code, tcp::socket>> accept_tcp(tcp::acceptor& acceptor,
                                                                asio::any_io_executor executor) {
  tcp::socket socket(executor);
  error_code ec;
  // A wait may wake for a connection that another accept took or that went
  // away: the listener must not block then.
  acceptor.non_blocking(true, ec);
  if (ec) co_return std::tuple{ec, std::move(socket)};
  for (;;) {
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      auto local = acceptor.local_endpoint(ec);
      if (!ec) socket.assign(local.protocol(), fd, ec);
      if (ec) ::close(fd);
      co_return std::tuple{ec, std::move(socket)};
    }
    // As Asio's own accept does, a connection aborted before it was taken is passed over.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return std::tuple{last_error(), std::move(socket)};
    auto [wait_ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kAwait);
    if (wait_ec) co_return std::tuple{wait_ec, std::move(socket)};
  }
}

}  // namespace pelmod
