/*
 * Both endings act on the TCP socket itself, so TLS sends no closing message.
 */
#include "api/stream/live_socket.h"

namespace pelmod::api {

void LiveSocket::close() {
  boost::system::error_code ignored;
  socket().close(ignored);
}

void LiveSocket::abort() {
  boost::system::error_code ignored;
  // Zero linger turns the close below into a reset, so it is set first.
  socket().set_option(boost::asio::socket_base::linger(true, 0), ignored);
  socket().close(ignored);
}

}  // namespace pelmod::api
