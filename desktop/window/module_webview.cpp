// plugin:webview|*: the web views (one per window).
#include <array>

#include "window/module_commands.h"
#include "window/web_window.h"
#include "window/windows.h"

namespace pelmo_desktop::window {

namespace {

using pelmo_core::json::Value;

// With one view in each window, the window's label also serves as the view's label.
CommandResult get_all_webviews(ModuleCall& c) {
  pelmo_core::json::Array views;
  for (const auto& w : c.windows.all())
    views.push_back(Value::object({{"label", Value(w->label())}, {"windowLabel", Value(w->label())}}));
  return module::json(Value(std::move(views)));
}

CommandResult internal_toggle_devtools(ModuleCall& c) {
  auto window = module::calling_window(c);
  if (!window) return std::unexpected(window.error());
  WebKitWebView* view = (*window)->web_view();
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  // The inspector is available only with this setting on, so it comes before the show call. It is
  // not turned off again when the inspector is closed.
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
  // The inspector has a view of its own only while it is loaded, so a null here means it is closed
  // and should be shown.
  if (webkit_web_inspector_get_web_view(inspector))
    webkit_web_inspector_close(inspector);
  else
    webkit_web_inspector_show(inspector);
  return "null";
}

// The web view's place inside its window, and its size, in physical pixels.
CommandResult webview_position(ModuleCall& c) {
  auto window = module::calling_window(c);
  if (!window) return std::unexpected(window.error());
  // Both offsets stay 0 if there is no GTK window to measure against. Otherwise the view's own
  // corner (0, 0) is mapped into the window's coordinates and then scaled.
  int x = 0, y = 0, scale = (*window)->monitor().scale;
  if (GtkWindow* top = (*window)->gtk_window())
    gtk_widget_translate_coordinates(GTK_WIDGET((*window)->web_view()), GTK_WIDGET(top), 0, 0, &x, &y);
  return module::json(Value::object({{"x", Value(x * scale)}, {"y", Value(y * scale)}}));
}

CommandResult webview_size(ModuleCall& c) {
  auto window = module::calling_window(c);
  if (!window) return std::unexpected(window.error());
  GtkAllocation area{};
  // GTK allocations are in logical pixels: an area of 800 by 600 on a monitor with scale 2 is
  // reported as 1600 by 1200.
  gtk_widget_get_allocation(GTK_WIDGET((*window)->web_view()), &area);
  int scale = (*window)->monitor().scale;
  return module::json(Value::object({{"width", Value(area.width * scale)}, {"height", Value(area.height * scale)}}));
}

constexpr std::array<ModuleCommand, 4> webview_commands = {{
    {"plugin:webview|get_all_webviews", get_all_webviews},
    {"plugin:webview|internal_toggle_devtools", internal_toggle_devtools},
    {"plugin:webview|webview_position", webview_position},
    {"plugin:webview|webview_size", webview_size},
}};

}  // namespace

// The returned span refers to the static table above and owns nothing.
std::span<const ModuleCommand> webview_module() { return webview_commands; }

}  // namespace pelmo_desktop::window
