#pragma once

#include <expected>
#include <string>

#include "window/window_setup.h"

namespace pelmo_desktop::window {
class Windows;
}  // namespace pelmo_desktop::window

namespace pelmo_desktop::tools {

// The WinBox-location window: the own page "tools.html" in window "tools".
window::WindowSpec tools_window_spec();

// Brings the window "tools" forward (a failed show is ignored, a failed focus
// is the answer), or builds it from tools_window_spec(). There is at most one,
// since its label is unique. The failure is the layer's text. GTK main thread only.
std::expected<void, std::string> open_tools_window(window::Windows& windows);

}  // namespace pelmo_desktop::tools
