#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "client/remote.h"

namespace pelmo_desktop {

// `address` without any trailing "/".
std::string_view without_trailing_slashes(std::string_view address);

// The name that messages give a server: the text between the first "://" and
// the next "://" or the end; the whole address when it holds no "://".
std::string shown_host(std::string_view address);

// The base address the desktop's own requests go to: an "http://" address
// itself (nothing is contacted); for an "https://" address, once the
// certificate the server presents matches `pin`, the local tunnel
// "http://127.0.0.1:{port}". Errors: "The address must start with http:// or
// https://", "Trust the server's certificate first.", "not an https address",
// the certificate fetch's error with its causes, "the trusted fingerprint is
// not valid", "{host} presented certificate {fingerprint}, which is not the
// one trusted for it." and those of start_tunnel. Runs on the shell runtime.
boost::asio::awaitable<std::expected<std::string, std::string>> server_base(std::string address,
                                                                            std::optional<std::string> pin);

// The address the main window shows for the saved server: its base ("api"
// without trailing "/", an https server through its tunnel) followed by
// "/?token={token}", or "/" alone without a token. An https server needs its
// entry in "pins": "This https server has no trusted certificate yet: use
// Server > Change server."; the tunnel's errors are passed on.
std::expected<std::string, std::string> page_url(const Remote& remote);

// A plain-HTTP address of another computer: a password sent there can be
// read on the way.
bool password_crosses_network(std::string_view address);

// Whether the main window may be sent to `address`: only http, https and the
// app's own pages. The refusal says why.
std::expected<void, std::string> check_main_address(std::string_view address);

}  // namespace pelmo_desktop
