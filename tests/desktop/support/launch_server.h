#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "daemon_server.h"
#include "temp_dir.h"

namespace pelmo_test {

// The real daemon with accounts and a vault, an administrator's API token and
// devices with saved accounts, from which tests get launch tickets as a page would.
class LaunchServer {
 public:
  LaunchServer();

  DaemonServer& daemon() { return daemon_; }
  const std::string& token() const { return token_; }
  // "http://127.0.0.1:{port}", the origin of a page this daemon serves.
  std::string origin() const;

  // A device, with a full routeros account (WinBox's and the web page's) of `username` / `password`
  // when `username` is not empty; its id.
  std::uint32_t device(std::string_view name, std::string_view address, std::string_view username = {},
                       std::string_view password = {});
  // A ticket for `device` and `purpose`, issued to token(); the test fails unless one is issued.
  std::string ticket(std::uint32_t device, std::string_view purpose);

 private:
  TempDir dir_;
  DaemonServer daemon_;
  std::string token_;
};

}  // namespace pelmo_test
