#include "window/address.h"

#include <glib.h>

#include <memory>

#include <fmt/format.h>

#include "window/own_origin.h"

namespace pelmo_desktop::window {

namespace {

struct UriFree {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using UriPtr = std::unique_ptr<GUri, UriFree>;

std::expected<UriPtr, std::string> parse(std::string_view address) {
  std::string text(address);
  GError* error = nullptr;
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, &error);
  if (!uri) {
    std::string message = error ? error->message : "not a URL";
    g_clear_error(&error);
    return std::unexpected(message);
  }
  return UriPtr(uri);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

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

int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return -1;
}

}  // namespace

std::expected<std::string, std::string> resolve_address(std::string_view address) {
  if (!has_scheme(address)) {
    std::string resolved(own_origin);
    if (!address.starts_with('/')) resolved += '/';
    resolved += address;
    if (auto uri = parse(resolved); !uri) return std::unexpected(uri.error());
    return resolved;
  }
  if (auto uri = parse(address); !uri) return std::unexpected(uri.error());
  return std::string(address);
}

std::expected<std::string, std::string> origin_of(std::string_view address) {
  auto uri = parse(address);
  if (!uri) return std::unexpected(uri.error());
  const char* host = g_uri_get_host(uri->get());
  if (!host || !*host) return std::unexpected("the address has no host");
  std::string scheme = ascii_lower(g_uri_get_scheme(uri->get()));
  std::string h = ascii_lower(host);
  bool ipv6 = h.find(':') != std::string::npos;
  int port = g_uri_get_port(uri->get());
  std::string origin = ipv6 ? fmt::format("{}://[{}]", scheme, h) : fmt::format("{}://{}", scheme, h);
  if (port != -1 && port != default_port(scheme)) origin += fmt::format(":{}", port);
  return origin;
}

bool is_own_page(std::string_view address) {
  auto uri = parse(address);
  if (!uri) return false;
  if (ascii_lower(g_uri_get_scheme(uri->get())) == own_scheme) return true;
  const char* host = g_uri_get_host(uri->get());
  return host && ascii_lower(host) == own_host;
}

}  // namespace pelmo_desktop::window
