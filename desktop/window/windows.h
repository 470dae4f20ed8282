#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "common/page_table.h"
#include "window/call_route.h"
#include "window/command_call.h"
#include "window/module_state.h"
#include "window/web_data.h"
#include "window/web_window.h"
#include "window/window_setup.h"

namespace pelmo_desktop::window {

// What the layer's windows answer pages with.
struct LayerOptions {
  PageTable pages;      // the shell's own pages, served under the own scheme
  Admission admission;  // none: every call is refused
  Dispatch dispatch;    // the shell's own commands
  // The "plugin:" commands; none: the layer's own modules (module_commands.h).
  PluginHandler plugins;
  // Where the shared web context keeps its data and cache; none: in memory only.
  std::optional<WebDataDirs> web_data;
};

// The layer's windows by label, with the web contexts they share, the own
// scheme and the bridge. GTK thread only (use post_to_main from elsewhere).
// Needs GTK initialised; windows close when it goes.
class Windows {
 public:
  explicit Windows(LayerOptions options);
  ~Windows();
  Windows(const Windows&) = delete;
  Windows& operator=(const Windows&) = delete;

  // Makes a window from the record `spec`, adds the global scripts, the bridge and the
  // record's own scripts, shows it (unless it is not visible) and loads its address.
  // Fails for a label in use or an address that does not resolve.
  std::expected<std::shared_ptr<WebWindow>, std::string> create(const WindowSpec& spec);

  // Builds a menu bar for the window it is handed (GTK thread).
  using MenuMaker = std::function<GtkWidget*(const std::shared_ptr<WebWindow>&)>;
  // The application-wide menu: every open window and every window made from
  // now on shows a bar that `make` built for it, unless the window is given
  // a menu of its own later (WebWindow::set_menu_bar).
  void set_app_menu(MenuMaker make);

  // The open window with that label, or nullptr.
  std::shared_ptr<WebWindow> find(std::string_view label) const;
  // The open windows in label order.
  std::vector<std::shared_ptr<WebWindow>> all() const;

  // New windows join `app`, which keeps running while they are open.
  void set_application(GtkApplication* app) { app_ = app; }

  // Sends a call into the route, as the bridge does for a page's call; the
  // caller is already known. For module handlers and tests.
  void route(CommandCall call);

  const PageTable& pages() const { return options_.pages; }
  // A handle that callbacks may keep: it reads nullptr once this object is gone.
  std::weak_ptr<Windows*> weak_self() const { return self_; }
  // What the module commands keep between calls.
  ModuleState& module_state() { return *module_state_; }

 private:
  WebKitWebContext* shared_context();
  WebKitWebContext* new_context(bool ephemeral);
  void setup_content(WebKitUserContentManager* manager, const WindowSpec& spec);

  LayerOptions options_;
  PluginHandler plugins_;
  GtkApplication* app_ = nullptr;
  MenuMaker app_menu_;  // none: windows get no menu
  WebKitWebContext* shared_ = nullptr;  // our reference; for the non-private windows
  std::map<std::string, std::shared_ptr<WebWindow>, std::less<>> windows_;
  std::unique_ptr<ModuleState> module_state_;
  // Lets a window's close reach this object only while it lives.
  std::shared_ptr<Windows*> self_;
};

}  // namespace pelmo_desktop::window
