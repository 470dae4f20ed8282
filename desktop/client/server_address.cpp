/*
 * Turns the server address a user typed or saved into the address the desktop really talks to, and
 * judges addresses before use. Plain http addresses pass through unchanged, while https ones end
 * as a loopback port opened by start_tunnel. server_base first fetches the certificate and
 * compares it with the pin, whereas page_url contacts no server itself and relies on the pin saved
 * in the settings.
 */
#include "client/server_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fmt/format.h>

#include "tls/address.h"
#include "tls/client.h"
#include "tls/fingerprint.h"
#include "client/tunnel.h"
#include "common/url.h"
#include "window/own_origin.h"

namespace pelmo_desktop {

std::string_view without_trailing_slashes(std::string_view address) {
  while (address.ends_with('/')) address.remove_suffix(1);
  return address;
}

std::string shown_host(std::string_view address) {
  auto start = address.find("://");
  if (start == address.npos) return std::string(address);
  std::string_view rest = address.substr(start + 3);
  return std::string(rest.substr(0, rest.find("://")));
}

boost::asio::awaitable<std::expected<std::string, std::string>> server_base(std::string address,
                                                                            std::optional<std::string> pin) {
  constexpr char kScheme[] = "The address must start with http:// or https://";
  if (address.size() < 7) co_return std::unexpected(kScheme);
  if (address.starts_with("http://")) co_return address;
  if (!address.starts_with("https://")) co_return std::unexpected(kScheme);
  if (!pin) co_return std::unexpected("Trust the server's certificate first.");
  auto target = pelmod::tls::parse_https_address(address);
  if (!target) co_return std::unexpected("not an https address");
  auto fetched = co_await pelmod::tls::fetch_certificate(target->host, target->port);
  if (!fetched) co_return std::unexpected(fetched.error().to_string());
  auto want = pelmod::tls::parse_fingerprint(*pin);
  if (!want) co_return std::unexpected("the trusted fingerprint is not valid");
  auto got = pelmod::tls::parse_fingerprint(*fetched);
  // The parsed fingerprints are compared, not their texts. A presented value that does not parse
  // counts as a mismatch.
  if (!got || *got != *want) {
    co_return std::unexpected(
        fmt::format("{} presented certificate {}, which is not the one trusted for it.", target->host, *fetched));
  }
  auto port = start_tunnel(address, *pin);
  if (!port) co_return std::unexpected(port.error());
  co_return fmt::format("http://127.0.0.1:{}", *port);
}

std::expected<std::string, std::string> page_url(const Remote& remote) {
  std::string base(without_trailing_slashes(remote.api));
  if (base.size() >= 8 && base.starts_with("https://")) {
    // Pins are looked up by the address without trailing slashes, so an entry saved with one would
    // not be found.
    auto pin = remote.pins.find(base);
    if (pin == remote.pins.end()) {
      return std::unexpected("This https server has no trusted certificate yet: use Server > Change server.");
    }
    auto port = start_tunnel(base, pin->second);
    if (!port) return std::unexpected(port.error());
    base = fmt::format("http://127.0.0.1:{}", *port);
  }
  if (remote.token.empty()) return base + "/";
  return fmt::format("{}/?token={}", base, remote.token);
}

bool password_crosses_network(std::string_view address) {
  if (!address.starts_with("http://")) return false;
  auto url = parse_url(address);
  // An address that cannot be parsed counts as crossing the network, so doubt leads to a warning.
  if (!url) return true;
  if (url->host == "localhost" || (url->ipv6 && url->host == "::1")) return false;
  in_addr v4{};
  if (!url->ipv6 && ::inet_pton(AF_INET, url->host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) != 127;
  // Other names and IPv6 addresses count as remote without any lookup.
  return true;
}

std::expected<void, std::string> check_main_address(std::string_view address) {
  // The address itself stays out of the text: it may carry a token.
  auto url = parse_url(address);
  if (!url) return std::unexpected(fmt::format("This page address cannot be shown: {}.", url.error()));
  if (url->scheme == "http" || url->scheme == "https" || url->scheme == window::own_scheme) return {};
  return std::unexpected(
      fmt::format("The window shows only http, https and the app's own pages, not {}: addresses.", url->scheme));
}

}  // namespace pelmo_desktop
