#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/app_menu.h"
#include "shell/shell_commands.h"
#include "update/app.h"
#include "window/application.h"

namespace pelmo_desktop {

// The connect page's address among the shell's own pages.
std::string connect_page_address();

// Points window "main" at `address`; a missing window does nothing, an
// address that does not parse logs "bad URL {}: {}", one that is not http,
// https or an own page, and a refused navigation, "navigate to {}: {}" (the
// address cut before any token). GTK thread only.
void navigate_main(window::Windows& windows, std::string_view address);

// The address as it may be logged: cut before "?token=".
std::string_view loggable_address(std::string_view address);

// The menu's handler: "change" shows the connect page, "local" switches to
// the local engine, "reload" reloads window "main", "tools" opens the
// WinBox-location window, "update" starts a check for updates from the menu.
// Any other id does nothing. GTK thread only.
void on_menu_event(Shell& shell, const std::shared_ptr<const update::App>& updates, std::string_view id);

// The application menu in every window without a menu of its own, now and
// later, each with its own keys (Ctrl+R, Ctrl+Shift+S, Ctrl+Q...): the items
// of ours go to on_menu_event, which acts on window "main"; the editing
// items act on the page of the window they were chosen in. GTK thread only.
void set_app_menu(window::Windows& windows, Shell& shell, std::shared_ptr<const update::App> updates,
                  const AboutInfo& about, std::function<void()> quit);

// PELMO_ON_TOP's `value` on window "main": always on top and, for a value
// "{W}x{H}", that size, placed above the monitor's bottom-right corner from
// the size the window really takes (not less than its least size).
void keep_on_top(window::WebWindow& main, std::string_view value);

// The set-up step, once the event loop runs: the application menu and its
// handler, the background update loop, then on window "main" PELMO_ON_TOP,
// the grant of `page_address`, the navigation to it and the line that the
// window was created.
void setup_app(window::Application& app, Shell& shell, std::shared_ptr<const update::App> updates,
               const AboutInfo& about, std::string page_address);

}  // namespace pelmo_desktop
