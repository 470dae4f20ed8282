#include "window/address.h"

#include "common/url.h"
#include "window/own_origin.h"

namespace pelmo_desktop::window {

namespace {

// A scheme: a letter, then letters, digits, "+", "-" or ".", before the first ":".
bool has_scheme(std::string_view address) {
  std::size_t colon = address.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = address[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!(letter || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))) return false;
  }
  return true;
}

}  // namespace

std::expected<std::string, std::string> resolve_address(std::string_view address) {
  std::string resolved;
  if (!has_scheme(address)) {
    resolved = own_origin;
    if (!address.starts_with('/')) resolved += '/';
  }
  resolved += address;
  if (auto url = parse_url(resolved); !url) return std::unexpected(url.error());
  return resolved;
}

std::expected<std::string, std::string> origin_of(std::string_view address) {
  auto url = parse_url(address);
  if (!url) return std::unexpected(url.error());
  if (!url->has_host()) return std::unexpected(std::string("the address has no host"));
  return url->origin();
}

bool is_own_page(std::string_view address) {
  auto url = parse_url(address);
  // Only the own scheme at the own host is answered from the page table; the
  // own host under http or https is whatever a proxy or a resolver answers
  // for it, and another host under the own scheme is answered by nothing.
  return url && url->scheme == own_scheme && url->host == own_host && !url->port && url->username.empty() &&
         url->password.empty();
}

}  // namespace pelmo_desktop::window
