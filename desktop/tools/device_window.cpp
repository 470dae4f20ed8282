/*
 * Turns a DeviceWindow into the window layer's record, with any sign-in script bound to the
 * device's origin, and passes that record on to be shown.
 */
#include "tools/device_window.h"

#include "window/windows.h"

namespace pelmo_desktop::tools {

namespace {

// The script world of the sign-in script, apart from the page's own.
constexpr std::string_view kFillWorld = "pelmo-fill";

}  // namespace

window::WindowSpec device_window_spec(const DeviceWindow& window) {
  window::WindowSpec spec;
  spec.label = window.label;
  spec.address = window.url;
  spec.title = window.title;
  spec.width = window.width;
  spec.height = window.height;
  spec.private_context = true;
  if (window.fill_script) {
    spec.init_scripts.push_back(window::InitScript{.source = window.fill_script->view(),
                                                   .all_frames = false,
                                                   .allowed = {window.device_origin},
                                                   .world = std::string(kFillWorld)});
  }
  return spec;
}

std::expected<void, std::string> open_device_window(window::Windows& windows, const DeviceWindow& window) {
  auto spec = device_window_spec(window);
  auto made = windows.create(spec);
  // The wipe comes before the result is looked at, so a failed creation leaves no script text in
  // the record either. The caller's own fill_script is untouched and stays the caller's to
  // release.
  for (auto& script : spec.init_scripts) pelmo_core::wipe(script.source);
  if (!made) return std::unexpected(std::move(made.error()));
  return {};
}

}  // namespace pelmo_desktop::tools
