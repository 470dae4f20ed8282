/*
 * Splits an https address into host and port without looking anything up. Surrounding white space
 * and slashes go first, then the scheme, then all from the next slash on; what is left is read as
 * a bracketed or a plain host.
 */
#include "tls/address.h"

#include "base/text.h"

namespace pelmod::tls {
namespace {

constexpr std::string_view kScheme = "https://";
constexpr std::uint16_t kDefaultPort = 443;

std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so `value` cannot overflow however long the text is: 65535 passes,
    // 65536 stops here.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<HttpsAddress> parse_https_address(std::string_view text) {
  if (!pelmo_core::text::is_utf8(text)) return std::nullopt;
  std::string_view rest = pelmo_core::text::trim(text);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  if (!rest.starts_with(kScheme)) return std::nullopt;
  rest.remove_prefix(kScheme.size());
  std::string_view authority = rest.substr(0, rest.find('/'));

  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = authority.substr(close + 1);
    std::uint16_t port = kDefaultPort;
    if (after.starts_with(':')) {
      auto parsed = parse_port(after.substr(1));
      if (!parsed) return std::nullopt;
      port = *parsed;
    }
    // For "[::1]:8443", `close` is 4, so the three characters "::1" are taken and the port is
    // 8443.
    return HttpsAddress{std::string(authority.substr(1, close - 1)), port};
  }
  std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return HttpsAddress{std::string(authority), kDefaultPort};
  auto port = parse_port(authority.substr(colon + 1));
  if (!port) return std::nullopt;
  return HttpsAddress{std::string(authority.substr(0, colon)), *port};
}

}  // namespace pelmod::tls
