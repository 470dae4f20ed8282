/*
 * Keeps the location page to a single window: an open one is found by its label and raised,
 * otherwise one is created. The label looked up must stay equal to the one in tools_window_spec().
 */
#include "tools/tools_window.h"

#include "window/windows.h"

namespace pelmo_desktop::tools {

window::WindowSpec tools_window_spec() {
  window::WindowSpec spec;
  spec.label = "tools";
  spec.address = "tools.html";
  spec.title = "WinBox";
  spec.width = 560;
  spec.height = 360;
  spec.min_width = 460;
  spec.min_height = 300;
  return spec;
}

std::expected<void, std::string> open_tools_window(window::Windows& windows) {
  if (auto open = windows.find("tools")) {
    open->show();
    return open->focus();
  }
  auto made = windows.create(tools_window_spec());
  if (!made) return std::unexpected(std::move(made.error()));
  return {};
}

}  // namespace pelmo_desktop::tools
