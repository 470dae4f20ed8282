#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>

#include "window/icon.h"

namespace pelmo_desktop {

// What the About box shows.
struct AboutInfo {
  std::string name;
  std::string version;
  std::string copyright;
  std::string website;
  std::optional<window::IconImage> logo{};  // none: GTK's missing-image placeholder
};

// The program's About box: "Pelmo", `version`, the maker and the product's
// page of the build settings, and the program's icon at 128 x 128 (none when
// it does not decode).
AboutInfo program_about(std::string version);

// The ids of the menu's own items, as the menu handler receives them.
namespace menu_id {
inline constexpr std::string_view update = "update";
inline constexpr std::string_view change = "change";
inline constexpr std::string_view local = "local";
inline constexpr std::string_view reload = "reload";
inline constexpr std::string_view tools = "tools";
}  // namespace menu_id

// What the stock items act on.
struct MenuActions {
  std::function<void(std::string_view id)> item{};  // one of the menu_id texts, on every choice or key
  std::function<void()> quit{};
  // The web view that Undo, Redo, Cut, Copy, Paste and Select All act on.
  std::function<GtkWidget*()> web_view{};
  std::function<GtkWindow*()> about_parent{};
};

// Builds the application menu: "Pelmo" (About Pelmo, Check for updates…,
// Quit), "Edit" (Undo, Redo, Cut, Copy, Paste, Select All) and "Server"
// (Change server… on Ctrl+Shift+S, Use the local engine, Reload on Ctrl+R,
// Where WinBox is…). Its keys go into `accelerators`, which belongs to the
// window that shows the bar. GTK thread only; the bar is a floating widget.
GtkWidget* build_app_menu(const AboutInfo& about, MenuActions actions, GtkAccelGroup* accelerators);

}  // namespace pelmo_desktop
