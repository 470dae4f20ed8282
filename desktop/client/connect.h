#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "client/daemon_client.h"
#include "commands/dispatch.h"
#include "base/wipe.h"

namespace pelmo_desktop {

// Lets the page at an address call the device commands; wired by the program
// to tools::grant_server_page with its application handle.
using GrantServerPage = std::function<void(std::string_view page_address)>;

// The sign-in of a connect, on the blocking pool: sign_in's result unchanged.
std::expected<std::string, std::string> connect_blocking(std::string base, std::string host, std::string address,
                                                         std::string user, pelmo_core::SecretText password,
                                                         RequestLimit limit = {});

// The command "connect": signs in when a user name is given (after the
// address check of server_base), records the server in desktop.json (user,
// recent, the pin of an https address, api, token) and saves it, logs
// "connected to {address}", builds the page address with page_url, grants it
// and answers it. desktop.json is saved before the page address is built, so
// a failure there keeps the new server.
boost::asio::awaitable<std::expected<std::string, std::string>> connect(GrantServerPage grant, std::string api,
                                                                        std::string token,
                                                                        std::optional<std::string> user,
                                                                        pelmo_core::SecretText password,
                                                                        std::optional<std::string> pin);

// The dispatcher's body of "connect", with the program's grant.
boost::asio::awaitable<TextOutcome> connect_command(GrantServerPage grant, ServerArgs args);

}  // namespace pelmo_desktop
