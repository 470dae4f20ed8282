#pragma once

// The JSON forms of addresses: their texts.

#include "base/ip.h"
#include "json/bind.h"

namespace pelmo_core::json {

// IPv4 dotted, IPv6 compressed (RFC 5952).
template <>
struct Encoder<net::IpAddr> {
  static void write(Writer& w, const net::IpAddr& address) { w.string(net::to_string(address)); }
};

template <>
struct Encoder<net::SocketAddr> {
  static void write(Writer& w, const net::SocketAddr& address) { w.string(net::to_string(address)); }
};

}  // namespace pelmo_core::json
