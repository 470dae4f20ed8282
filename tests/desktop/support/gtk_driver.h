#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "window/web_window.h"

namespace pelmo_test {

using namespace std::chrono_literals;

// Runs the GTK main loop of this thread until `done` holds (true) or
// `timeout` passes (false). `done` is checked between loop iterations.
bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s);

// Runs the loop for `duration` (to let things that must not happen show).
void run_for(std::chrono::milliseconds duration);

// Waits until the window's web view has finished loading a document whose
// address starts with `prefix` (any address when empty). A load that is
// expected returns as soon as it is done; the limit is for one that never
// comes, far beyond a web process starting on two busy cores.
bool wait_loaded(pelmo_desktop::window::WebWindow& window, std::string_view prefix = {},
                 std::chrono::milliseconds timeout = 120s);

// Runs `body` as the body of an async function in the page's world of the
// top frame (it may await and return), and gives its value as JSON, or the
// exception's text; a time-out gives "timed out".
std::expected<std::string, std::string> run_in_page(pelmo_desktop::window::WebWindow& window, std::string_view body,
                                                    std::chrono::milliseconds timeout = 30s);

// The text the page shows (document.body.innerText), "" when there is none.
std::string page_text(pelmo_desktop::window::WebWindow& window);

// Saves a PNG of the web view's visible area as screenshot_dir()/name.png
// (a name may hold folders: "shell_pages/connect") and gives its path; the
// failure's text when no snapshot could be taken.
std::expected<std::filesystem::path, std::string> screenshot(pelmo_desktop::window::WebWindow& window,
                                                             const std::string& name);

// Saves a PNG of the whole display (every window on it, also those of a
// program the test started) as screenshot_dir()/name.png.
std::expected<std::filesystem::path, std::string> screenshot_display(const std::string& name);

}  // namespace pelmo_test
