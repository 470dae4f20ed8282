#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelmod::tls {

// Where an "https://" server address points.
struct HttpsAddress {
  std::string host;  // without brackets; may be empty (the client refuses it)
  std::uint16_t port = 443;

  bool operator==(const HttpsAddress&) const = default;
};

// The host and port of an address such as "https://server:8443/path". White
// space at both ends and trailing "/" are ignored; the scheme must be exactly
// "https://"; a bracketed host ends at its "]"; otherwise the port follows the
// last ":" and must be decimal digits (one leading "+" allowed) up to 65535.
// Nothing when the text is no such address (invalid UTF-8 included).
std::optional<HttpsAddress> parse_https_address(std::string_view text);

}  // namespace pelmod::tls
