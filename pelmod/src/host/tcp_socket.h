#pragma once

#include <tuple>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace pelmod {

// TCP sockets that no program this process starts inherits. Asio opens and
// accepts without close-on-exec, and the desktop starts programs (the web
// view's helpers, WinBox) from other threads at any moment, so the flag must
// be there from the descriptor's first instant: every TCP socket of the
// process is made here.

// Opens `socket` (closed before) for `protocol`, close-on-exec.
boost::system::error_code open_tcp(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp& protocol);
// The same for a listener.
boost::system::error_code open_tcp(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp& protocol);

// Waits for and accepts the next connection on `acceptor`, close-on-exec and
// non-blocking, as a socket on `executor`. The error is the system's, as
// Asio's own accept reports it (operation_aborted when the wait is cancelled).
boost::asio::awaitable<std::tuple<boost::system::error_code, boost::asio::ip::tcp::socket>> accept_tcp(
    boost::asio::ip::tcp::acceptor& acceptor, boost::asio::any_io_executor executor);

}  // namespace pelmod
