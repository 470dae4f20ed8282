#include "api/live_socket.h"

namespace pelmod::api {

void teardown(boost::beast::role_type role, LiveSocket& socket, boost::system::error_code& ec) {
  std::visit(
      [&](auto& s) {
        // The TLS form's overload lives in boost::beast, the plain one's in boost::beast::websocket.
        using boost::beast::teardown;
        using boost::beast::websocket::teardown;
        teardown(role, s, ec);
      },
      socket.stream());
}

void beast_close_socket(LiveSocket& socket) {
  boost::system::error_code ignored;
  socket.socket().close(ignored);
}

}  // namespace pelmod::api
