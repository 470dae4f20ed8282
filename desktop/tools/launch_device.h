#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tools/device_window.h"
#include "commands/dispatch.h"
#include "tools/password_clipboard.h"

namespace pelmo_desktop::tools {

// One call of the launch_device command, as the dispatcher takes it.
struct LaunchCall {
  std::string page_url;  // the calling web view's current address
  std::string ticket;
  std::optional<std::string> bearer;
};

// What the launch hands to the window layer (the program gives
// [&windows](auto& w) { return open_device_window(windows, w); }) and how long
// the clipboard holds.
struct LaunchSeams {
  OpenDeviceWindow open_window;
  std::chrono::milliseconds clipboard_hold = kClipboardHold;
};

// The command with which a server's page opens a device's management tool
// with its saved account, without ever seeing the password: checks that the
// caller is a server page and the ticket's form, redeems the ticket at the
// page's own origin (on the blocking pool), checks the device address and the
// user name, then starts WinBox (address and user name as arguments, the
// password on the clipboard for 30 seconds) or opens a device window that
// signs in by itself. The answer is the user's message; the failure's text is
// what the page shows. Run it on shell_runtime(); the clipboard and the
// window are handled on the GTK main thread. Every copy of the password is
// wiped before it is released.
boost::asio::awaitable<TextOutcome> launch_device(LaunchCall call, LaunchSeams seams);

}  // namespace pelmo_desktop::tools
