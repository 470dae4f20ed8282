// plugin:window|*: the calling window, through GTK.
#include <array>

#include "window/module_commands.h"
#include "window/web_window.h"
#include "window/windows.h"

namespace pelmo_desktop::window {

namespace {

using pelmo_core::json::Member;
using pelmo_core::json::Value;

// Builds the position shape shared by windows, monitors and the pointer. It does no scaling, so
// callers multiply first.
Value xy(int x, int y) { return Value::object({{"x", Value(x)}, {"y", Value(y)}}); }
// The size counterpart of xy, likewise taking numbers that are already scaled.
Value wh(int w, int h) { return Value::object({{"width", Value(w)}, {"height", Value(h)}}); }

// Monitors are reported in physical pixels, with the scale that maps them to logical ones.
Value monitor_value(const Monitor& m) {
  // Position and size use the monitor's own scale: a monitor at (1920, 0) with 1920 by 1080
  // logical pixels and scale 2 is reported at (3840, 0) with 3840 by 2160.
  return Value::object({{"name", Value(m.name)},
                        {"position", xy(m.position.x * m.scale, m.position.y * m.scale)},
                        {"size", wh(m.size.width * m.scale, m.size.height * m.scale)},
                        {"scaleFactor", Value(m.scale)}});
}

// A handler over the calling window.
template <class F>
CommandResult with_window(ModuleCall& call, F f) {
  // When the calling window can't be found, its error is returned and `f` is not run, so handlers
  // may rely on a live reference. `f` has to return a Value, also when there is nothing to tell.
  auto window = module::calling_window(call);
  if (!window) return std::unexpected(window.error());
  return module::json(f(**window));
}

// Like with_window, but also hands `f` the scale of the window's monitor, for handlers that turn
// logical pixels into physical ones.
template <class F>
CommandResult scaled(ModuleCall& call, F f) {
  return with_window(call, [&](WebWindow& w) { return f(w, w.monitor().scale); });
}

// This and the following one-line handlers ask the window at each call and keep no copy, so the
// answer is the state at that moment.
CommandResult title(ModuleCall& c) { return with_window(c, [](WebWindow& w) { return Value(w.title()); }); }
CommandResult is_visible(ModuleCall& c) { return with_window(c, [](WebWindow& w) { return Value(w.visible()); }); }
CommandResult is_focused(ModuleCall& c) { return with_window(c, [](WebWindow& w) { return Value(w.focused()); }); }
CommandResult is_maximized(ModuleCall& c) { return with_window(c, [](WebWindow& w) { return Value(w.maximized()); }); }
CommandResult is_minimized(ModuleCall& c) { return with_window(c, [](WebWindow& w) { return Value(w.minimized()); }); }
CommandResult is_fullscreen(ModuleCall& c) { return with_window(c, [](WebWindow& w) { return Value(w.fullscreen()); }); }
CommandResult is_decorated(ModuleCall& c) { return with_window(c, [](WebWindow& w) { return Value(w.decorated()); }); }
CommandResult is_resizable(ModuleCall& c) { return with_window(c, [](WebWindow& w) { return Value(w.resizable()); }); }
// There is no separate flag for maximizing: a window counts as maximizable exactly when it is
// resizable.
CommandResult is_maximizable(ModuleCall& c) { return with_window(c, [](WebWindow& w) { return Value(w.resizable()); }); }
CommandResult is_always_on_top(ModuleCall& c) { return with_window(c, [](WebWindow& w) { return Value(w.keep_above()); }); }
// The answer is constant, but it still goes through with_window, so a call without a window fails
// as it does for the other handlers.
CommandResult is_minimizable(ModuleCall& c) { return with_window(c, [](WebWindow&) { return Value(true); }); }

// Without a GTK window the answer is false, and the && keeps the null from reaching GTK. It also
// turns GTK's integer gboolean into a real bool, so the page gets a JSON boolean.
CommandResult is_closable(ModuleCall& c) {
  return with_window(c, [](WebWindow& w) { return Value(w.gtk_window() && gtk_window_get_deletable(w.gtk_window())); });
}

// Enabled means that GTK lets the window take input. As in is_closable, a missing GTK window
// counts as false.
CommandResult is_enabled(ModuleCall& c) {
  return with_window(c, [](WebWindow& w) {
    return Value(w.gtk_window() && gtk_widget_get_sensitive(GTK_WIDGET(w.gtk_window())));
  });
}

CommandResult internal_toggle_maximize(ModuleCall& c) {
  return with_window(c, [](WebWindow& w) {
    w.toggle_maximize();
    // The command has no result, and JSON null tells the page that it is done.
    return Value(nullptr);
  });
}

CommandResult scale_factor(ModuleCall& c) { return with_window(c, [](WebWindow& w) { return Value(w.monitor().scale); }); }

// This and the next three handlers multiply the window's logical values by its monitor's scale:
// 400 by 300 at scale 2 is answered as 800 by 600.
CommandResult inner_size(ModuleCall& c) {
  return scaled(c, [](WebWindow& w, int s) { return wh(w.inner_size().width * s, w.inner_size().height * s); });
}
CommandResult outer_size(ModuleCall& c) {
  return scaled(c, [](WebWindow& w, int s) { return wh(w.outer_size().width * s, w.outer_size().height * s); });
}
// Negative coordinates pass through unchanged in sign, for example -10 at scale 2 gives -20.
CommandResult inner_position(ModuleCall& c) {
  return scaled(c, [](WebWindow& w, int s) { return xy(w.inner_position().x * s, w.inner_position().y * s); });
}
CommandResult outer_position(ModuleCall& c) {
  return scaled(c, [](WebWindow& w, int s) { return xy(w.outer_position().x * s, w.outer_position().y * s); });
}

CommandResult current_monitor(ModuleCall& c) {
  return with_window(c, [](WebWindow& w) { return monitor_value(w.monitor()); });
}

CommandResult primary_monitor(ModuleCall&) {
  // The qualified name is needed: a bare primary_monitor would find this handler. A desktop need
  // not name a primary monitor, and then the answer is null.
  auto m = window::primary_monitor();
  return module::json(m ? monitor_value(*m) : Value(nullptr));
}

// Needs no calling window. With no monitors the page gets an empty list, not an error.
CommandResult available_monitors(ModuleCall&) {
  pelmo_core::json::Array all;
  for (const Monitor& m : monitors()) all.push_back(monitor_value(m));
  return module::json(Value(std::move(all)));
}

// Both coordinates are required, and a failure in `x` is reported before `y` is looked at.
CommandResult monitor_from_point(ModuleCall& c) {
  auto x = module::number_arg(c.args, "x");
  if (!x) return std::unexpected(x.error());
  auto y = module::number_arg(c.args, "y");
  if (!y) return std::unexpected(y.error());
  for (const Monitor& m : monitors()) {
    // The point is in physical pixels, as the monitors are reported.
    double left = m.position.x * m.scale, top = m.position.y * m.scale;
    // Left and top edges belong to the monitor, right and bottom ones do not, so neighbours don't
    // share a point: with a width of 1920 from 0, x = 1919.5 is inside and x = 1920 belongs to the
    // next one. If areas overlap, the first monitor in the list wins.
    if (*x >= left && *x < left + m.size.width * m.scale && *y >= top && *y < top + m.size.height * m.scale)
      return module::json(monitor_value(m));
  }
  // A point outside every monitor is a normal outcome, answered with null and not with an error.
  return "null";
}

CommandResult cursor_position(ModuleCall&) {
  GdkDisplay* display = gdk_display_get_default();
  // Each step may yield null, and the null is carried on to the single check below, so GDK is
  // never called with a missing display or seat.
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::unexpected(std::string("there is no pointer"));
  int x = 0, y = 0;
  // The screen is not wanted, so null is passed in its place.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  return module::json(xy(x, y));
}

// Lists labels only, for every window and not just the calling one.
CommandResult get_all_windows(ModuleCall& c) {
  pelmo_core::json::Array labels;
  for (const auto& w : c.windows.all()) labels.push_back(Value(w->label()));
  return module::json(Value(std::move(labels)));
}

CommandResult theme(ModuleCall&) {
  GtkSettings* settings = gtk_settings_get_default();
  // GTK has no default settings without a screen, and then the theme is unknown, not light.
  if (!settings) return "null";
  gboolean dark = FALSE;
  char* name = nullptr;
  // The list of properties must end with a null. The theme name comes back as a new string that
  // belongs to this function, so it is copied and then freed.
  g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &name, nullptr);
  std::string theme_name = name ? name : "";
  g_free(name);
  // Either sign is enough: the dark preference, or a theme name such as "Adwaita-dark". Only the
  // spellings "dark" and "Dark" are matched, and a missing name leaves the decision to the
  // preference.
  bool is_dark = dark || theme_name.find("dark") != std::string::npos || theme_name.find("Dark") != std::string::npos;
  return module::json(Value(std::string(is_dark ? "dark" : "light")));
}

CommandResult activity_name(ModuleCall& c) { return module::unsupported(c, "Android activities exist only on Android"); }
CommandResult scene_identifier(ModuleCall& c) { return module::unsupported(c, "scenes exist only on iOS"); }

// The declared size has to be changed together with the rows, since a row too few would leave an
// empty entry without a compile error.
constexpr std::array<ModuleCommand, 28> window_commands = {{
    {"plugin:window|activity_name", activity_name},
    {"plugin:window|available_monitors", available_monitors},
    {"plugin:window|current_monitor", current_monitor},
    {"plugin:window|cursor_position", cursor_position},
    {"plugin:window|get_all_windows", get_all_windows},
    {"plugin:window|inner_position", inner_position},
    {"plugin:window|inner_size", inner_size},
    {"plugin:window|internal_toggle_maximize", internal_toggle_maximize},
    {"plugin:window|is_always_on_top", is_always_on_top},
    {"plugin:window|is_closable", is_closable},
    {"plugin:window|is_decorated", is_decorated},
    {"plugin:window|is_enabled", is_enabled},
    {"plugin:window|is_focused", is_focused},
    {"plugin:window|is_fullscreen", is_fullscreen},
    {"plugin:window|is_maximizable", is_maximizable},
    {"plugin:window|is_maximized", is_maximized},
    {"plugin:window|is_minimizable", is_minimizable},
    {"plugin:window|is_minimized", is_minimized},
    {"plugin:window|is_resizable", is_resizable},
    {"plugin:window|is_visible", is_visible},
    {"plugin:window|monitor_from_point", monitor_from_point},
    {"plugin:window|outer_position", outer_position},
    {"plugin:window|outer_size", outer_size},
    {"plugin:window|primary_monitor", primary_monitor},
    {"plugin:window|scale_factor", scale_factor},
    {"plugin:window|scene_identifier", scene_identifier},
    {"plugin:window|theme", theme},
    {"plugin:window|title", title},
}};

}  // namespace

// Callers may keep the span, because the table lives as long as the program.
std::span<const ModuleCommand> window_module() { return window_commands; }

}  // namespace pelmo_desktop::window
