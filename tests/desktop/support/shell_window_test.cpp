/*
 * SetUp moves the layer's authority and windows into the fixture and fills commands_ last; the
 * dispatch lambda captures the fixture, so it finds commands_ when a call comes.
 */
#include "shell_window_test.h"

#include <chrono>

#include "commands/dispatch.h"
#include "gtk_driver.h"
#include "shell_layer.h"
#include "window/call_route.h"

namespace pelmo_test {

void ShellWindowTest::SetUp() {
  session_ = DesktopSession::get();
  if (!session_) GTEST_SKIP() << "needs a display: " << DesktopSession::unavailable_reason();
  auto layer = shell_layer([this](pelmo_desktop::window::CommandCall call) {
    if (!pelmo_desktop::invoke_handler(commands_, call))
      call.reply(std::unexpected(pelmo_desktop::window::command_not_found(call.command)));
  });
  ASSERT_TRUE(layer) << layer.error();
  authority_ = std::move(layer->authority);
  windows_ = std::move(layer->windows);
  shell_.windows = windows_.get();
  shell_.authority = authority_.get();
  commands_ = pelmo_desktop::shell_commands(shell_);
}

void ShellWindowTest::TearDown() {
  // The windows go while authority_ and commands_ still exist. After a skip there are none to
  // close.
  windows_.reset();
  if (session_) run_for(std::chrono::milliseconds(50));
}

}  // namespace pelmo_test
