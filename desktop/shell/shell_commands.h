#pragma once

#include <memory>

#include "commands/dispatch.h"
#include "commands/grants.h"
#include "shell/local_engine.h"
#include "window/windows.h"

namespace pelmo_desktop {

// What the shell's commands and its menu act on: the windows, the permission
// authority, the Local flag. Made once by the program's main, before the
// event loop starts; lives until the process ends.
struct Shell {
  window::Windows* windows = nullptr;  // set once the event loop runs
  PermissionAuthority* authority = nullptr;
  Local local;

  // Grants the page that window "main" is about to show (tools::grant_server_page).
  void grant(std::string_view page_address);
};

// The eleven command bodies over `shell`, for the dispatcher.
ShellCommands shell_commands(Shell& shell);

// The replies of the synchronous commands, as the pages read them.
std::string current_reply(const std::string& api, const std::string& token, const std::string& user,
                          const std::vector<std::string>& recent, const std::map<std::string, std::string>& pins,
                          bool local_running);
// "http://{host}/" or "https://{host}/", an IPv6 host in square brackets; the
// failure when `address` is not a host a browser can open.
std::expected<std::string, std::string> web_address(const std::string& address, bool https);

}  // namespace pelmo_desktop
