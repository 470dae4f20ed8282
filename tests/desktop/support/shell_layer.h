#pragma once

#include <expected>
#include <memory>
#include <string>

#include "commands/grants.h"
#include "window/windows.h"

namespace pelmo_test {

// The window layer as the program sets it up: the built-in pages and their
// permissions, with the shell's commands reached through `dispatch`. The
// windows are declared last, so they close before the authority they ask.
struct ShellLayer {
  std::unique_ptr<pelmo_desktop::PermissionAuthority> authority;
  std::unique_ptr<pelmo_desktop::window::Windows> windows;
};

std::expected<ShellLayer, std::string> shell_layer(pelmo_desktop::window::Dispatch dispatch);

}  // namespace pelmo_test
