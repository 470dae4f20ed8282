#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "desktop_session.h"
#include "commands/grants.h"
#include "shell/shell_commands.h"
#include "window/windows.h"

namespace pelmo_test {

// A test of real windows over the built-in pages and grant table, with the
// shell's own command bodies as the program wires them. Skips without a
// display. A fixture that adds to SetUp calls this one first and returns when
// it skipped or failed.
class ShellWindowTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  DesktopSession* session_ = nullptr;
  std::unique_ptr<pelmo_desktop::PermissionAuthority> authority_;
  std::unique_ptr<pelmo_desktop::window::Windows> windows_;
  pelmo_desktop::Shell shell_;
  pelmo_desktop::ShellCommands commands_;
};

}  // namespace pelmo_test
