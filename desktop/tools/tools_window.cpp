#include "tools/tools_window.h"

namespace pelmo_desktop::tools {

std::expected<void, std::string> open_tools_window(const WindowLayer& layer) {
  if (layer.exists(kToolsWindow.label)) {
    (void)layer.show(kToolsWindow.label);
    return layer.focus(kToolsWindow.label);
  }
  return layer.build(kToolsWindow);
}

}  // namespace pelmo_desktop::tools
