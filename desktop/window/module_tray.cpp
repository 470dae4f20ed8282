// plugin:tray|*: the program shows no notification-area icon, and GTK 3 has
// no supported tray API (its status icon is deprecated and absent from most
// desktops), so every tray command fails with one clear text.
#include <array>

#include "window/module_commands.h"

namespace pelmo_desktop::window {

namespace {

CommandResult no_tray(ModuleCall& c) { return module::unsupported(c, "this program has no tray icon"); }

// Looking an icon up finds none, and removing one that is not there is done.
CommandResult get_by_id(ModuleCall&) { return "null"; }
CommandResult remove_by_id(ModuleCall&) { return "null"; }

constexpr std::array<ModuleCommand, 12> tray_commands = {{
    {"plugin:tray|get_by_id", get_by_id},
    {"plugin:tray|new", no_tray},
    {"plugin:tray|remove_by_id", remove_by_id},
    {"plugin:tray|set_icon", no_tray},
    {"plugin:tray|set_icon_as_template", no_tray},
    {"plugin:tray|set_icon_with_as_template", no_tray},
    {"plugin:tray|set_menu", no_tray},
    {"plugin:tray|set_show_menu_on_left_click", no_tray},
    {"plugin:tray|set_temp_dir_path", no_tray},
    {"plugin:tray|set_title", no_tray},
    {"plugin:tray|set_tooltip", no_tray},
    {"plugin:tray|set_visible", no_tray},
}};

}  // namespace

std::span<const ModuleCommand> tray_module() { return tray_commands; }

}  // namespace pelmo_desktop::window
