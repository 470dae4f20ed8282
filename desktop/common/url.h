#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace pelmo_desktop {

// An absolute web address in the parts that the desktop decides by, parsed the
// way browsers parse addresses: scheme and host of the special schemes (http,
// https, ws, wss, ftp) lower-cased, IPv4 hosts in their dotted form, IPv6 hosts
// compressed, a scheme's default port dropped.
struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::string host;  // IPv6 without brackets; empty when the address has none
  bool ipv6 = false;
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  std::string path;
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  bool has_host() const { return !host.empty(); }
  // The host as it stands in an address: an IPv6 host in square brackets.
  std::string host_text() const;
  // "{scheme}://{host}" with ":{port}" when the address carries a port that is
  // not the default; empty when there is no host.
  std::string origin() const;
  // The whole address in its normal form.
  std::string text() const;
};

// Parses an absolute address. Failures are one short text ("relative URL
// without a base", "invalid port number", "empty host", "invalid IPv4 address",
// "invalid IPv6 address", "invalid domain character",
// "invalid international domain name").
std::expected<Url, std::string> parse_url(std::string_view text);

// Percent-decoding; a "%" without two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view s);

// The default port of a special scheme, or none.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace pelmo_desktop
