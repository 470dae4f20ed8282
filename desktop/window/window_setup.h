#pragma once

#include <optional>
#include <string>
#include <vector>

namespace pelmo_desktop::window {

// A script a window adds to its documents, after the global scripts, at the
// start of each document (before the page's own scripts).
struct InitScript {
  std::string source{};
  bool all_frames = true;  // false: the top frame only
  // The origins of the pages that get it ("http://10.0.0.1",
  // "http://127.0.0.1:8080"), matched exactly, port included; empty: every page.
  std::vector<std::string> allowed{};
  // A script world of its own (isolated from page script); empty: the page's world.
  std::string world{};
};

// What a window is made from. Sizes are logical pixels.
struct WindowSpec {
  std::string label{};    // "main", "tools", "device-0", ...
  std::string address{};  // "tools.html" (an own page) or an absolute address; empty: nothing until navigated
  std::string title{};
  double width = 800;
  double height = 600;
  std::optional<double> min_width{};  // none: no limit
  std::optional<double> min_height{};
  bool private_context = false;  // an ephemeral web context of its own (nothing kept on disk)
  bool visible = true;
  std::vector<InitScript> init_scripts{};
};

}  // namespace pelmo_desktop::window
