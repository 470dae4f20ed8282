#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace pelmo_desktop::window {

// The address a window loads for `address`: a relative one ("tools.html",
// "/tools.html") names a page of the shell's own origin; an absolute one
// (with a scheme) must parse as a URL and is kept as given. The failure is
// the parser's text.
std::expected<std::string, std::string> resolve_address(std::string_view address);

// The origin of an absolute address as parse_url forms it (url.h): scheme,
// "://", host, and ":" with the port unless it is the scheme's default; an
// IPv6 host in brackets. Fails for an address without a host (about:blank,
// data:, a malformed text).
std::expected<std::string, std::string> origin_of(std::string_view address);

// True when `address` is one of the shell's own pages: the own scheme at the
// own host, with no port and no user.
bool is_own_page(std::string_view address);

}  // namespace pelmo_desktop::window
