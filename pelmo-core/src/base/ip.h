#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sys/socket.h>

namespace pelmo_core::net {

// An IPv4 or IPv6 address. IPv4 addresses use the first four bytes.
struct IpAddr {
  enum class Family : std::uint8_t { V4, V6 };

  Family family = Family::V4;
  std::array<std::uint8_t, 16> bytes{};

  static IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IpAddr v6(const std::array<std::uint8_t, 16>& octets);

  bool is_v4() const { return family == Family::V4; }
  bool is_v6() const { return family == Family::V6; }
  // 127.0.0.0/8, or ::1.
  bool is_loopback() const;
  // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as its IPv4 address; others unchanged.
  IpAddr unmapped() const;

  auto operator<=>(const IpAddr&) const = default;
};

// Parses the whole of `text` strictly: first as dotted-decimal IPv4 (four parts
// of 0 to 255, one to three digits, no leading zero in a part of two or more
// digits), else as IPv6 in its standard form (hexadecimal groups, at most one
// "::", an IPv4 tail allowed). No brackets, zone, port or blanks.
std::optional<IpAddr> parse_ip(std::string_view text);

// The canonical text: dotted decimal for IPv4; RFC 5952 for IPv6 (lower case,
// the longest run of two or more zero groups shortened to "::", the first of
// equal runs, "::ffff:a.b.c.d" for IPv4-mapped addresses, other addresses with
// an IPv4 tail shown in hexadecimal).
std::string to_string(const IpAddr& addr);

// An IP address with a port, as sockets take it.
struct SocketAddr {
  IpAddr ip;
  std::uint16_t port = 0;
  auto operator<=>(const SocketAddr&) const = default;
};

// "a.b.c.d:port" or "[v6]:port".
std::string to_string(const SocketAddr& addr);

// Parses "a.b.c.d:port" or "[v6]:port" strictly.
std::optional<SocketAddr> parse_socket_addr(std::string_view text);

// Fills `out` (sockaddr_in or sockaddr_in6) and returns its length.
socklen_t to_sockaddr(const SocketAddr& addr, sockaddr_storage& out);

// The address held by `in`; nothing for families other than IPv4 and IPv6.
std::optional<SocketAddr> from_sockaddr(const sockaddr* in, socklen_t len);

}  // namespace pelmo_core::net
