/*
 * Closes the TCP socket under either stream form, dropping any error.
 */
#include "api/live_socket.h"

namespace pelmod::api {

void LiveSocket::close() {
  boost::system::error_code ignored;
  socket().close(ignored);
}

}  // namespace pelmod::api
