/*
 * Connects the desktop to a server. With a user name it checks the address, signs in on the
 * blocking pool and takes the session token; without one it uses the token it was given. Both
 * paths then meet at the remote file, which is locked, changed and saved. The page address is
 * built from that record and granted last, so a failure on the way grants nothing.
 */
#include "client/connect.h"

#include <algorithm>
#include <memory>

#include "base/log.h"
#include "client/remote.h"
#include "client/server_address.h"
#include "commands/shell_runtime.h"
#include "base/text.h"

namespace pelmo_desktop {
namespace {

constexpr std::size_t kRecentKept = 6;

// The sign-in job's texts, moved into it. A named type rather than a lambda's
// captures: g++ 12 copies captures made inside a coroutine wrongly.
struct SignInJob {
  std::string base;
  std::string host;
  std::string address;
  std::string user;
  // Shared so that copying the job copies a pointer, not the secret. The call moves the secret
  // out, so a job can run only once.
  std::shared_ptr<pelmo_core::SecretText> password;

  std::expected<std::string, std::string> operator()() {
    return connect_blocking(std::move(base), std::move(host), std::move(address), std::move(user),
                            std::move(*password));
  }
};

}  // namespace

// Owns its texts for the whole call, because sign_in takes only views of them.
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
    if (password_crosses_network(address)) {
      log.warn("signing in to {} over plain HTTP: the password crosses the network in the clear", address);
    }
    SignInJob job{std::move(*base), shown_host(address), address, name,
                  std::make_shared<pelmo_core::SecretText>(std::move(password))};
    // Made apart from its co_await, as shell_runtime.h asks.
    auto pending = on_blocking_pool(std::move(job));
    auto signed_in = co_await std::move(pending);
    // The outer result is the pool's, the inner one sign_in's; either error ends the connect
    // before the remote file is touched.
    if (!signed_in) co_return std::unexpected(signed_in.error());
    if (!*signed_in) co_return std::unexpected(signed_in->error());
    token = std::move(**signed_in);
  }
  password.clear();

  Remote remote;
  {
    // Held from load to save so that another holder of the lock cannot change the file in between.
    // Nothing in this block suspends the coroutine.
    auto lock = lock_remote_file();
    remote = Remote::load();
    if (!name.empty()) remote.user = name;
    // Moves a known address to the front instead of listing it twice: a, b, c with b becomes b, a,
    // c. A seventh address pushes out the last.
    std::erase(remote.recent, address);
    remote.recent.insert(remote.recent.begin(), address);
    if (remote.recent.size() > kRecentKept) remote.recent.resize(kRecentKept);
    if (address.starts_with("https://")) {
      // Leaves before save, so the file keeps its former content.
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

boost::asio::awaitable<TextOutcome> connect_command(GrantServerPage grant, ServerArgs args) {
  // Every argument a named value: g++ 12 destroys a temporary passed to a coroutine twice.
  pelmo_core::SecretText password;
  if (args.password) password = std::move(*args.password);
  auto task = connect(std::move(grant), std::move(args.api), std::move(args.token), std::move(args.user),
                      std::move(password), std::move(args.pin));
  auto page = co_await std::move(task);
  co_return outcome_of(std::move(page));
}

}  // namespace pelmo_desktop
