/*
 * Splits an absolute URL into its parts, normalises them and puts them back together as text.
 * parse_url cleans the input, takes the scheme, cuts off fragment and query, and then reads the
 * authority and the path from what is left. Whether the scheme is special steers the later steps:
 * which slashes separate, how the host is checked and whether an empty path becomes "/". Errors
 * come back as short texts, and nothing is kept between calls.
 */
#include "common/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>
#include <vector>

#include "base/text.h"

namespace pelmo_desktop {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares exactly, so the scheme must already be in lower case, as parse_url makes it.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Leading and trailing C0 controls and spaces go; tabs and line breaks inside
// are dropped, as browsers do before they parse.
std::string clean(std::string_view text) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
  // controls.
  auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

// One part of an IPv4 address: decimal, "0x" hexadecimal or "0" octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  // "10" is 10, "010" is 8 and "0x10" is 16. A bare "0" stays decimal, and "0x" with no digits
  // after it gives 0.
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = pelmo_core::text::hex_digit_value(c);
    if (digit < 0 || digit >= base) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    // Stopping here also keeps the 64-bit value from overflowing on long input. The returned 2^32
    // is at or above every limit in parse_ipv4, so the address is refused there.
    if (value > 0xFFFFFFFFull) return std::uint64_t{0x1'0000'0000ull};  // out of range, still a number
  }
  return value;
}

// The result has at least one part, so callers may use back(); "a." gives "a" and an empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// A host whose last label is a number is an IPv4 address, or invalid.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  // One trailing dot is ignored, as in a fully qualified name.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // Digits alone are enough even when they are no valid number: "a.08" is bad octal, yet it must
  // reach parse_ipv4 and fail instead of passing as a name.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

// Accepts one to four parts and writes the address in its four-part decimal form.
std::expected<std::string, std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::unexpected("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected("invalid IPv4 address");
  }
  std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::unexpected("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  // Part 0 goes to the top byte, part 1 to the next and so on, above the bytes the last part can
  // reach.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// Takes the literal without brackets. Going through the binary form gives different spellings of
// one address the same text: "0:0:0:0:0:0:0:1" becomes "::1".
std::expected<std::string, std::string> parse_ipv6(std::string_view inner) {
  std::string text(inner);
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::unexpected("invalid IPv6 address");
  std::array<char, INET6_ADDRSTRLEN> out{};
  inet_ntop(AF_INET6, bytes.data(), out.data(), out.size());
  return std::string(out.data());
}

bool is_forbidden_host_char(char c) {
  constexpr std::string_view forbidden = " #%/:<>?@[\\]^|";
  return static_cast<unsigned char>(c) < 0x20 || c == 0x7F || forbidden.find(c) != std::string_view::npos;
}

// The bool is true for an IPv6 literal, whose text is returned without its brackets.
std::expected<std::pair<std::string, bool>, std::string> parse_host(std::string_view raw, bool special) {
  if (raw.starts_with('[')) {
    if (!raw.ends_with(']')) return std::unexpected("invalid IPv6 address");
    auto v6 = parse_ipv6(raw.substr(1, raw.size() - 2));
    if (!v6) return std::unexpected(v6.error());
    return std::pair{*v6, true};
  }
  // The host of any other scheme is kept as written: no decoding, no lower-casing and no reading
  // as IPv4.
  if (!special) {
    for (char c : raw) {
      if (c != '%' && is_forbidden_host_char(c)) return std::unexpected("invalid domain character");
    }
    return std::pair{std::string(raw), false};
  }
  // Decoding precedes the checks so that an encoded delimiter is caught: "a%2Fb" turns into "a/b"
  // and is refused.
  std::string host = percent_decode(raw);
  if (host.empty()) return std::unexpected("empty host");
  for (char& c : host) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::unexpected("invalid international domain name");
    if (is_forbidden_host_char(c)) return std::unexpected("invalid domain character");
    c = lower(c);
  }
  if (ends_in_number(host)) {
    auto v4 = parse_ipv4(host);
    if (!v4) return std::unexpected(v4.error());
    return std::pair{*v4, false};
  }
  return std::pair{std::move(host), false};
}

}  // namespace

// A "%" without two hex digits after it stays as it is: "%41" gives "A", "%4" and "%zz" are
// unchanged. Output is not decoded again, so "%2541" gives "%41". The result may hold any byte,
// including zero and malformed UTF-8.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = pelmo_core::text::hex_digit_value(s[i + 1]);
      int lo = pelmo_core::text::hex_digit_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::string Url::host_text() const {
  if (!ipv6) return host;
  std::string out(1, '[');
  out += host;
  out += ']';
  return out;
}

std::string Url::origin() const {
  if (host.empty()) return {};
  std::string out = scheme;
  out += "://";
  out += host_text();
  if (port) {
    out += ':';
    out += std::to_string(*port);
  }
  return out;
}

std::string Url::text() const {
  std::string out = scheme;
  out += ':';
  if (!host.empty() || is_special(scheme)) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) {
        out += ':';
        out += password;
      }
      out += '@';
    }
    out += host_text();
    if (port) {
      out += ':';
      out += std::to_string(*port);
    }
  }
  out += path;
  // Query and fragment are optional so that an empty one survives: "?" alone is written back, an
  // absent query is not.
  if (query) {
    out += '?';
    out += *query;
  }
  if (fragment) {
    out += '#';
    out += *fragment;
  }
  return out;
}

std::expected<Url, std::string> parse_url(std::string_view input) {
  const std::string text = clean(input);
  std::string_view rest = text;
  Url url;

  std::size_t colon = rest.find(':');
  // The scheme must start with a letter; the loop below admits digits, "+", "-" and "." after it.
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(rest[0])) {
    return std::unexpected("relative URL without a base");
  }
  for (std::size_t i = 0; i < colon; ++i) {
    char c = rest[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') {
      return std::unexpected("relative URL without a base");
    }
    url.scheme.push_back(lower(c));
  }
  rest.remove_prefix(colon + 1);
  const bool special = is_special(url.scheme);

  // Fragment and query first: neither takes part in the authority or path.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto question = rest.find('?'); question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  // A backslash counts as a slash only for special schemes.
  auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
  bool has_authority = false;
  if (special) {
    // Browsers take any run of slashes after a special scheme as the start of the authority.
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    has_authority = url.scheme != "file";
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    has_authority = true;
  }

  if (has_authority) {
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end])) ++end;
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);
    // The last "@" ends the user information, so "u@v@h" has the user "u@v" and the host "h". The
    // first ":" in it starts the password.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      auto split = info.find(':');
      url.username = std::string(info.substr(0, split));
      if (split != std::string_view::npos) url.password = std::string(info.substr(split + 1));
    }
    // The port follows the last ":" outside an IPv6 literal's brackets.
    std::string_view host = authority;
    std::string_view port;
    std::size_t bracket = authority.rfind(']');
    std::size_t port_colon = authority.rfind(':');
    // In "[::1]" the last colon lies before the bracket and is part of the address; in
    // "[::1]:8080" it lies after it and starts the port.
    if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
      host = authority.substr(0, port_colon);
      port = authority.substr(port_colon + 1);
      if (!port.empty()) {
        if (!std::all_of(port.begin(), port.end(), is_digit)) return std::unexpected("invalid port number");
        std::uint64_t value = 0;
        for (char c : port) {
          value = value * 10 + static_cast<std::uint64_t>(c - '0');
          // Checking after each digit keeps a long run of digits from overflowing the value.
          if (value > 65535) return std::unexpected("invalid port number");
        }
        // The scheme's default port is dropped, so equal addresses compare alike. A scheme without
        // a default keeps every port given.
        if (default_port(url.scheme) != static_cast<std::uint16_t>(value)) {
          url.port = static_cast<std::uint16_t>(value);
        }
      }
    }
    if (host.empty()) {
      if (special) return std::unexpected("empty host");
      if (!port.empty() || !url.username.empty()) return std::unexpected("empty host");
    } else {
      auto parsed = parse_host(host, special);
      if (!parsed) return std::unexpected(parsed.error());
      url.host = std::move(parsed->first);
      url.ipv6 = parsed->second;
    }
  }

  url.path = std::string(rest);
  if (special) {
    std::replace(url.path.begin(), url.path.end(), '\\', '/');
    if (url.path.empty()) url.path.push_back('/');
  }
  return url;
}

}  // namespace pelmo_desktop
