/*
 * Sets up a daemon with one administrator and drives it through its API to add devices, save
 * accounts and issue launch tickets, all with the same token.
 */
#include "launch_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "accounts.h"
#include "saved_accounts.h"

namespace pelmo_test {

// Members are built in declaration order, which this relies on: the key file needs the directory,
// and the token needs the running daemon.
LaunchServer::LaunchServer()
    : daemon_({.accounts = true, .vault_key_file = write_vault_key(dir_ / "vault.key", 'd')}),
      token_(token_for(daemon_, "ann", "admin")) {}

std::string LaunchServer::origin() const { return fmt::format("http://127.0.0.1:{}", daemon_.http().port); }

std::uint32_t LaunchServer::device(std::string_view name, std::string_view address, std::string_view username,
                                   std::string_view password) {
  const auto id = add_device(daemon_, token_, name, address);
  if (!username.empty()) save_account(daemon_, token_, "device", id, "routeros", "full", username, password);
  return id;
}

std::string LaunchServer::ticket(std::uint32_t device, std::string_view purpose) {
  auto answer = call(daemon_, "POST", "/api/launch", token_,
                     nlohmann::json{{"device_id", device}, {"purpose", purpose}}.dump());
  // A non-fatal check, since a function returning a value cannot use ASSERT_EQ; the caller then
  // gets an empty ticket.
  EXPECT_EQ(answer.status, 200) << answer.body;
  if (answer.status != 200) return {};
  return nlohmann::json::parse(answer.body)["ticket"].get<std::string>();
}

}  // namespace pelmo_test
