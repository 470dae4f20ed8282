/*
 * Converts IP addresses and address-port pairs between text, a byte array in network order and the
 * socket structures. The readers work on a copy of the cursor and move the caller's cursor only on
 * success, so another form can be tried from the same place. They may stop before the end of the
 * text; parse_ip is what insists that everything was consumed. parse_socket_addr splits off the
 * port and leaves the host to parse_ip.
 */
#include "base/ip.h"

#include "base/text.h"

#include <charconv>
#include <cstring>
#include <netinet/in.h>

namespace pelmo_core::net {
namespace {

// A cursor over the text that the address parsers consume.
struct Cursor {
  std::string_view text;
  std::size_t pos = 0;

  bool done() const { return pos == text.size(); }
  bool take(char c) {
    if (pos < text.size() && text[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
};


std::optional<std::array<std::uint8_t, 4>> read_v4(Cursor& cur) {
  Cursor c = cur;
  std::array<std::uint8_t, 4> out{};
  for (int part = 0; part < 4; ++part) {
    if (part > 0 && !c.take('.')) return std::nullopt;
    std::size_t start = c.pos;
    unsigned value = 0;
    // Three digits at most keep the value under 1000, so it cannot overflow. A fourth digit stays
    // unread and fails the next dot or the caller's end check.
    while (c.pos < c.text.size() && c.pos - start < 3 && c.text[c.pos] >= '0' && c.text[c.pos] <= '9') {
      value = value * 10 + static_cast<unsigned>(c.text[c.pos] - '0');
      ++c.pos;
    }
    std::size_t digits = c.pos - start;
    // "0" passes, while "01", "256" and an empty part fail.
    if (digits == 0 || value > 255 || (digits > 1 && c.text[start] == '0')) return std::nullopt;
    out[static_cast<std::size_t>(part)] = static_cast<std::uint8_t>(value);
  }
  cur = c;
  return out;
}

std::optional<std::uint16_t> read_group(Cursor& cur) {
  Cursor c = cur;
  unsigned value = 0;
  std::size_t start = c.pos;
  // Four hexadecimal digits are at most 0xFFFF, so the cast below loses nothing.
  while (c.pos < c.text.size() && c.pos - start < 4 && text::hex_digit_value(c.text[c.pos]) >= 0) {
    value = value * 16 + static_cast<unsigned>(text::hex_digit_value(c.text[c.pos]));
    ++c.pos;
  }
  if (c.pos == start) return std::nullopt;
  cur = c;
  return static_cast<std::uint16_t>(value);
}

// Reads up to `limit` colon-separated groups into `groups`; an IPv4 tail fills two.
// Returns the number of groups filled and whether the last part was an IPv4 tail.
std::pair<std::size_t, bool> read_groups(Cursor& cur, std::uint16_t* groups, std::size_t limit) {
  for (std::size_t i = 0; i < limit; ++i) {
    // An IPv4 tail fills two groups, so it is tried only while two places are free. It goes before
    // the hexadecimal reading, which would take the "10" of a dotted address for a group.
    if (i + 1 < limit) {
      Cursor c = cur;
      if (i == 0 || c.take(':')) {
        if (auto v4 = read_v4(c)) {
          groups[i] = static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]);
          groups[i + 1] = static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]);
          cur = c;
          return {i + 2, true};
        }
      }
    }
    // The colon is taken on a copy and kept only if a group follows. At "::" the cursor therefore
    // stays before both colons, where read_v6 looks for them.
    Cursor c = cur;
    if (i > 0 && !c.take(':')) return {i, false};
    auto group = read_group(c);
    if (!group) return {i, false};
    groups[i] = *group;
    cur = c;
  }
  return {limit, false};
}

std::optional<std::array<std::uint16_t, 8>> read_v6(Cursor& cur) {
  Cursor c = cur;
  std::array<std::uint16_t, 8> head{};
  auto [head_size, head_v4] = read_groups(c, head.data(), 8);
  if (head_size == 8) {
    cur = c;
    return head;
  }
  // An IPv4 part can only end the address, so nothing may follow it when fewer than eight groups
  // are filled.
  if (head_v4) return std::nullopt;
  if (!c.take(':') || !c.take(':')) return std::nullopt;
  // "::" stands for at least one zero group, so the tail has at most 7 - head groups.
  std::array<std::uint16_t, 7> tail{};
  auto [tail_size, tail_v4] = read_groups(c, tail.data(), 8 - (head_size + 1));
  (void)tail_v4;
  // The tail moves to the end and the groups between stay zero. For "1::2" the head has one group,
  // the tail may have up to six, and its single group lands in head[7].
  for (std::size_t i = 0; i < tail_size; ++i) head[8 - tail_size + i] = tail[i];
  cur = c;
  return head;
}

std::string v4_text(const std::uint8_t* b) {
  std::string out;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out += '.';
    out += std::to_string(b[i]);
  }
  return out;
}

void append_hex_groups(std::string& out, const std::array<std::uint16_t, 8>& g, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += ':';
    char buf[8];
    auto res = std::to_chars(buf, buf + sizeof buf, g[i], 16);
    out.append(buf, res.ptr);
  }
}

}  // namespace

// The other twelve bytes stay zero, which the defaulted comparison relies on because it looks at
// all sixteen.
IpAddr IpAddr::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddr ip;
  ip.family = Family::V4;
  ip.bytes[0] = a, ip.bytes[1] = b, ip.bytes[2] = c, ip.bytes[3] = d;
  return ip;
}

IpAddr IpAddr::v6(const std::array<std::uint8_t, 16>& octets) {
  IpAddr ip;
  ip.family = Family::V6;
  ip.bytes = octets;
  return ip;
}

// An IPv4-mapped loopback address answers false here, because its bytes 10 and 11 are not zero;
// call unmapped() first to have it count.
bool IpAddr::is_loopback() const {
  if (is_v4()) return bytes[0] == 127;
  for (std::size_t i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

IpAddr IpAddr::unmapped() const {
  if (is_v4()) return *this;
  for (std::size_t i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return *this;
  }
  if (bytes[10] != 0xFF || bytes[11] != 0xFF) return *this;
  return v4(bytes[12], bytes[13], bytes[14], bytes[15]);
}

std::optional<IpAddr> parse_ip(std::string_view text) {
  {
    Cursor c{text};
    // An IPv4 reading that leaves text over is dropped, and the IPv6 attempt starts again from the
    // beginning.
    if (auto v4 = read_v4(c); v4 && c.done()) return IpAddr::v4((*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
  }
  Cursor c{text};
  auto groups = read_v6(c);
  if (!groups || !c.done()) return std::nullopt;
  std::array<std::uint8_t, 16> octets{};
  for (std::size_t i = 0; i < 8; ++i) {
    // The high byte goes first: group 0x1234 becomes 0x12, 0x34.
    octets[2 * i] = static_cast<std::uint8_t>((*groups)[i] >> 8);
    octets[2 * i + 1] = static_cast<std::uint8_t>((*groups)[i] & 0xFF);
  }
  return IpAddr::v6(octets);
}

std::string to_string(const IpAddr& addr) {
  if (addr.is_v4()) return v4_text(addr.bytes.data());
  IpAddr mapped = addr.unmapped();
  if (mapped.is_v4()) return "::ffff:" + v4_text(mapped.bytes.data());
  std::array<std::uint16_t, 8> g{};
  for (std::size_t i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>(addr.bytes[2 * i] << 8 | addr.bytes[2 * i + 1]);
  std::size_t best_start = 0, best_len = 0, cur_start = 0, cur_len = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    if (g[i] == 0) {
      if (cur_len == 0) cur_start = i;
      // The strict comparison keeps the first of equal runs: groups 1:0:0:2:0:0:3:4 give start 1
      // and length 2, so the text is "1::2:0:0:3:4".
      if (++cur_len > best_len) best_start = cur_start, best_len = cur_len;
    } else {
      cur_len = 0;
    }
  }
  std::string out;
  // A lone zero group is written as "0". When the run touches an end, that side adds nothing, so
  // eight zero groups give just "::".
  if (best_len > 1) {
    append_hex_groups(out, g, 0, best_start);
    out += "::";
    append_hex_groups(out, g, best_start + best_len, 8);
  } else {
    append_hex_groups(out, g, 0, 8);
  }
  return out;
}

std::string to_string(const SocketAddr& addr) {
  // Built by appending only: g++ 12 at -O3 takes `"[" + std::string&&` (an insert
  // at the front) for an overlapping copy and warns falsely (-Wrestrict).
  std::string out;
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  if (addr.ip.is_v6()) out += '[';
  out += to_string(addr.ip);
  if (addr.ip.is_v6()) out += ']';
  out += ':';
  out += std::to_string(addr.port);
  return out;
}

std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    std::size_t close = text.find(']');
    // The closing bracket must be followed directly by the colon of the port.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  auto ip = parse_ip(host);
  // Brackets and family must agree. "::1:80" splits at its last colon into the host "::1", which
  // parses but is refused for lack of brackets.
  if (!ip || (text.starts_with('[') != ip->is_v6())) return std::nullopt;
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto res = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first character that is not a digit, so the end check is what refuses
  // "80x". Five digits can reach 99999, hence the range check.
  if (res.ec != std::errc{} || res.ptr != port.data() + port.size() || value > 65535) return std::nullopt;
  return SocketAddr{*ip, static_cast<std::uint16_t>(value)};
}

socklen_t to_sockaddr(const SocketAddr& addr, sockaddr_storage& out) {
  // Clearing the whole structure also zeroes the fields not set below, such as the IPv6 flow
  // information and scope id.
  std::memset(&out, 0, sizeof out);
  if (addr.ip.is_v4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(addr.port);
    // The address bytes are already in network order and are copied as they are; only the port
    // needs converting.
    std::memcpy(&sin->sin_addr, addr.ip.bytes.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(addr.port);
  std::memcpy(&sin6->sin6_addr, addr.ip.bytes.data(), 16);
  return sizeof(sockaddr_in6);
}

std::optional<SocketAddr> from_sockaddr(const sockaddr* in, socklen_t len) {
  if (in == nullptr) return std::nullopt;
  // The length is checked before the copy so that no bytes past the given structure are read.
  // Copying into a local also avoids relying on the alignment of the input.
  if (in->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in sin;
    std::memcpy(&sin, in, sizeof sin);
    IpAddr ip;
    ip.family = IpAddr::Family::V4;
    std::memcpy(ip.bytes.data(), &sin.sin_addr, 4);
    return SocketAddr{ip, ntohs(sin.sin_port)};
  }
  if (in->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, in, sizeof sin6);
    std::array<std::uint8_t, 16> octets{};
    std::memcpy(octets.data(), &sin6.sin6_addr, 16);
    // Only address and port are kept; the scope id of a link-local address is dropped.
    return SocketAddr{IpAddr::v6(octets), ntohs(sin6.sin6_port)};
  }
  return std::nullopt;
}

}  // namespace pelmo_core::net
