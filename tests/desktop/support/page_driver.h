#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "window/web_window.h"

// Drives a page in a real web view the way a user does: fields typed into,
// buttons clicked, keys pressed, the system's colour scheme switched. Every
// helper runs this thread's GTK main loop while it waits.
namespace pelmo_test {

using namespace std::chrono_literals;

// The value of the page-script expression `expression`, as JSON ("" when the
// script failed or timed out).
std::string page_value(pelmo_desktop::window::WebWindow& window, std::string_view expression);

// The text of element `id` (textContent; "" when there is no such element).
std::string text_of(pelmo_desktop::window::WebWindow& window, std::string_view id);
// The value of the field `id`.
std::string value_of(pelmo_desktop::window::WebWindow& window, std::string_view id);
// Whether element `id` is hidden, checked (a checkbox) or has the class `name`.
bool is_hidden(pelmo_desktop::window::WebWindow& window, std::string_view id);
bool is_checked(pelmo_desktop::window::WebWindow& window, std::string_view id);
bool has_class(pelmo_desktop::window::WebWindow& window, std::string_view id, std::string_view name);

// Puts `text` into the field `id` as typing does: the field gets the focus and
// the value, then the "input" event that typing fires.
void type_into(pelmo_desktop::window::WebWindow& window, std::string_view id, std::string_view text);
// Clicks element `id` (its handlers run, and a button's own action: a submit
// button submits its form, a checkbox toggles).
void click(pelmo_desktop::window::WebWindow& window, std::string_view id);
// Gives element `id` the keyboard focus.
void focus(pelmo_desktop::window::WebWindow& window, std::string_view id);

// Presses and releases `keyval` (GDK_KEY_Return, ...) on the window's web view
// through GTK's event path, as a keyboard does: the page sees trusted key
// events with their default actions (Enter submits a form).
void press_key(pelmo_desktop::window::WebWindow& window, unsigned keyval);

// Waits until the text of element `id` satisfies `done`, and gives the text it
// has then (whatever it is when `timeout` passes).
std::string wait_text(pelmo_desktop::window::WebWindow& window, std::string_view id,
                      const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout = 30s);

// Switches GTK's preference for a dark theme, which web views report to pages
// as the preferred colour scheme, and waits until the window's page sees it.
bool prefer_dark(pelmo_desktop::window::WebWindow& window, bool dark);

// Screenshots of what the window shows, in the light and then the dark scheme:
// screenshot_dir()/`name`-light.png and `name`-dark.png; the scheme is light
// again afterwards. False when a shot or a switch failed.
bool screenshots_light_and_dark(pelmo_desktop::window::WebWindow& window, const std::string& name);

}  // namespace pelmo_test
