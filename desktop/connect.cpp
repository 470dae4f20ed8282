/*
 * Connects the desktop to a server the user chose. With a user name, the password is first
 * exchanged for a token on the blocking pool; without one, the token handed in is used as it is.
 * The result is then written to the remote file under its lock, and the server's page is granted
 * and returned only after that save succeeded. A failure at one of these steps ends the coroutine
 * early with its text.
 */
#include "connect.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <memory>

#include "log.h"
#include "remote.h"
#include "server_address.h"
#include "shell_runtime.h"
#include "text.h"
#include "url.h"

namespace pelmo_desktop {
namespace {

constexpr std::size_t kRecentKept = 6;

// A plain-HTTP server that is not on this computer: a password sent there
// can be read on the way.
bool crosses_network_in_clear(std::string_view address) {
  if (!address.starts_with("http://")) return false;
  auto url = parse_url(address);
  // An address that cannot be parsed counts as crossing the network, so doubt leads to the
  // warning.
  if (!url) return true;
  if (url->host == "localhost" || (url->ipv6 && url->host == "::1")) return false;
  in_addr v4{};
  // inet_pton gives network byte order, so ntohl brings the first octet to the top: a host
  // starting with 127 gives false, one starting with 10 gives true.
  if (!url->ipv6 && ::inet_pton(AF_INET, url->host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) != 127;
  return true;
}

}  // namespace

// Owns its arguments because it runs on a pool thread, while sign_in takes views that must stay
// valid until it returns.
std::expected<std::string, std::string> connect_blocking(std::string base, std::string host, std::string address,
                                                         std::string user, pelmo_core::SecretText password,
                                                         RequestLimit limit) {
  return sign_in(base, host, address, user, password.view(), limit);
}

boost::asio::awaitable<std::expected<std::string, std::string>> connect(GrantServerPage grant, std::string api,
                                                                        std::string token,
                                                                        std::optional<std::string> user,
                                                                        pelmo_core::SecretText password,
                                                                        std::optional<std::string> pin) {
  const std::string address(without_trailing_slashes(api));
  const std::string name(pelmo_core::text::trim(user.value_or("")));
  auto& log = pelmo_core::log::get("pelmo_desktop");
  if (!name.empty()) {
    auto base = co_await server_base(address, pin);
    if (!base) co_return std::unexpected(base.error());
    if (crosses_network_in_clear(address)) {
      log.warn("signing in to {} over plain HTTP: the password crosses the network in the clear", address);
    }
    auto signed_in = co_await on_blocking_pool(
        [base = std::move(*base), host = shown_host(address), address, name,
         password = std::make_shared<pelmo_core::SecretText>(std::move(password))]() mutable {
          return connect_blocking(std::move(base), std::move(host), std::move(address), std::move(name),
                                  std::move(*password));
        });
    if (!signed_in) co_return std::unexpected(signed_in.error());
    // The outer result is the pool's, the inner one is sign_in's; both must hold before the token
    // is taken.
    if (!*signed_in) co_return std::unexpected(signed_in->error());
    token = std::move(**signed_in);
  }
  password.clear();

  Remote remote;
  {
    auto lock = lock_remote_file();
    remote = Remote::load();
    if (!name.empty()) remote.user = name;
    // Erasing before inserting keeps the address from being listed twice: with A, B, C stored,
    // connecting to B gives B, A, C. A seventh entry drops off the end.
    std::erase(remote.recent, address);
    remote.recent.insert(remote.recent.begin(), address);
    if (remote.recent.size() > kRecentKept) remote.recent.resize(kRecentKept);
    if (address.starts_with("https://")) {
      if (!pin) co_return std::unexpected("Trust the server's certificate first.");
      remote.pins[address] = *pin;
    }
    remote.api = address;
    remote.token = token;
    if (auto saved = remote.save(); !saved) co_return std::unexpected(saved.error());
  }
  log.info("connected to {}", address);
  auto page = page_url(remote);
  if (!page) co_return std::unexpected(page.error());
  grant(*page);
  co_return std::move(*page);
}

}  // namespace pelmo_desktop
