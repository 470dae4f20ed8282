#pragma once

#include <array>
#include <string_view>

namespace pelmo_desktop::window {

// The script world in which the bridge's relay runs. Page script cannot reach
// it, so what the relay reports about its frame cannot be forged.
inline constexpr std::string_view bridge_world = "pelmo-bridge";

// The name of the bridge's message handler (in bridge_world only).
inline constexpr std::string_view bridge_handler = "pelmo";

// The scripts put into every document of every web view, before the page's
// own, in this order: the core script (creates window.__PELMO__ with
// core.invoke and event), then the dialog, process and updater scripts, each
// adding its member when the object exists.
const std::array<std::string_view, 4>& global_scripts();

// The relay that runs in bridge_world in every frame: it takes the page's
// calls from a DOM event, adds its frame's real address and whether it is the
// top frame, and hands them to the bridge's handler.
std::string_view relay_script();

}  // namespace pelmo_desktop::window
