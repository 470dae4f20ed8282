#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace pelmo_desktop::tools {

// A window that shows one of the app's own pages.
struct OwnPageWindow {
  std::string_view label;
  std::string_view page;  // the own page's path, "tools.html"
  std::string_view title;
  int width = 0;  // inner size, logical pixels
  int height = 0;
  int min_width = 0;  // the smallest inner size
  int min_height = 0;
};

// The WinBox-location window.
inline constexpr OwnPageWindow kToolsWindow{"tools", "tools.html", "WinBox", 560, 360, 460, 300};

// What open_tools_window asks of the window layer, on the GTK main thread.
struct WindowLayer {
  std::function<bool(std::string_view label)> exists;
  std::function<std::expected<void, std::string>(std::string_view label)> show;
  std::function<std::expected<void, std::string>(std::string_view label)> focus;
  std::function<std::expected<void, std::string>(const OwnPageWindow& window)> build;
};

// Brings the window "tools" forward (a failed show is ignored, a failed focus
// is the answer), or builds it with kToolsWindow. There is at most one, since
// its label is unique. The failure is the layer's text. GTK main thread only.
std::expected<void, std::string> open_tools_window(const WindowLayer& layer);

}  // namespace pelmo_desktop::tools
