#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "window/window_setup.h"
#include "base/wipe.h"

namespace pelmo_desktop::window {
class Windows;
}  // namespace pelmo_desktop::window

namespace pelmo_desktop::tools {

// A window of its own for one device's web page.
struct DeviceWindow {
  std::string label;  // "device-{n}"
  std::string url;    // "http://{host}/"
  std::string title;
  int width = 1200;  // inner size, logical pixels
  int height = 820;
  // The device's origin, "http://{host}": the one place the sign-in script may run.
  std::string device_origin;
  // The sign-in script, when the launch came with an account. It holds the
  // password: the opener copies what it needs, and the launch wipes it after.
  std::optional<pelmo_core::SecretText> fill_script;
};

// Runs on the GTK main thread; the failure is the window layer's text.
using OpenDeviceWindow = std::function<std::expected<void, std::string>(const DeviceWindow&)>;

// The window layer's record of a device window: a private (ephemeral) web
// context of its own, so no cookie, cache or storage is shared with the main
// window or kept; the sign-in script at document start in the top frame only,
// in a script world of its own (page scripts cannot see or change its
// variables), and only on pages at the device's own origin, so a redirect or a
// frame elsewhere is never handed the password. The record holds the script
// text: wipe it once the layer has taken it.
window::WindowSpec device_window_spec(const DeviceWindow& window);

// Builds and shows the device window in `windows` and wipes the window record's copy of
// the script. GTK main thread only.
std::expected<void, std::string> open_device_window(window::Windows& windows, const DeviceWindow& window);

}  // namespace pelmo_desktop::tools
