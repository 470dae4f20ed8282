/*
 * Pumps GTK's default main context from the calling thread so that WebKit's asynchronous calls can
 * be used as blocking ones. run_until is the base: run_for, wait_loaded, run_in_page and
 * screenshot wait through it, so page loads, script results and snapshots arrive while they wait.
 * run_in_page and screenshot start a call, then pump until its callback has filled a shared
 * outcome. The waiter and the callback each hold a reference to that outcome, because the callback
 * may still run after the waiter has timed out and returned. These functions belong on the thread
 * that runs GTK.
 */
#include "gtk_driver.h"

#include <gtk/gtk.h>

#include <memory>
#include <optional>

#include "desktop_session.h"

namespace pelmo_test {

bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    // The condition is tested before the clock, so a zero timeout still gets one check, and a
    // condition met during the last iteration counts as success even past the deadline.
    if (std::chrono::steady_clock::now() >= end) return false;
    // Blocks at most until the next source is due, with a timer so the
    // deadline is seen even when nothing happens.
    guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr);
    g_main_context_iteration(nullptr, TRUE);
    // The timer is gone if it was what woke the loop, and the lookup then gives null. If another
    // source woke it, the timer is removed here; otherwise a busy loop would pile up one timer per
    // pass.
    if (GSource* source = g_main_context_find_source_by_id(nullptr, tick)) g_source_destroy(source);
  }
  return true;
}

void run_for(std::chrono::milliseconds duration) {
  // The condition never holds, so the whole duration passes and the false result means nothing
  // here.
  run_until([] { return false; }, duration);
}

bool wait_loaded(pelmo_desktop::window::WebWindow& window, std::string_view prefix, std::chrono::milliseconds timeout) {
  return run_until(
      [&] {
        WebKitWebView* view = window.web_view();
        // Not loading is also the state before a first navigation, and an empty prefix matches an
        // empty address, so the address must be non-empty as well.
        return !webkit_web_view_is_loading(view) && window.url().starts_with(prefix) && !window.url().empty();
      },
      timeout);
}

std::expected<std::string, std::string> run_in_page(pelmo_desktop::window::WebWindow& window, std::string_view body,
                                                    std::chrono::milliseconds timeout) {
  struct Outcome {
    std::optional<std::expected<std::string, std::string>> result;
  };
  auto outcome = std::make_shared<Outcome>();
  std::string text(body);
  // The C callback takes one raw pointer, so a heap-allocated shared_ptr carries the reference.
  // release() below hands it over, and the callback frees it on every path.
  auto holder = std::make_unique<std::shared_ptr<Outcome>>(outcome);
  webkit_web_view_call_async_javascript_function(
      window.web_view(), text.c_str(), static_cast<gssize>(text.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Outcome>> out(static_cast<std::shared_ptr<Outcome>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          (*out)->result = std::unexpected(std::string(error ? error->message : "the script failed"));
          g_clear_error(&error);
          return;
        }
        // Undefined has no JSON form, so a body without a return gives "null". A number 42 gives
        // the text 42, while a string keeps its JSON quotes.
        char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        (*out)->result = std::string(json ? json : "null");
        g_free(json);
        g_object_unref(value);
      },
      holder.release());
  if (!run_until([&] { return outcome->result.has_value(); }, timeout)) return std::unexpected("timed out");
  return *outcome->result;
}

std::string page_text(pelmo_desktop::window::WebWindow& window) {
  auto text = run_in_page(window, "return document.body ? document.body.innerText : '';");
  // A JSON string has at least its two quotes. The page text Hi arrives as four characters and
  // leaves as two; escapes such as \n stay as written.
  if (!text || text->size() < 2) return "";
  // A JSON string: drop the quotes; the tests read plain sentences.
  return text->substr(1, text->size() - 2);
}

std::expected<std::filesystem::path, std::string> screenshot(pelmo_desktop::window::WebWindow& window,
                                                             const std::string& name) {
  struct Shot {
    // Set on success and on failure alike, since a missing surface alone could not tell a failed
    // snapshot from a pending one.
    bool done = false;
    cairo_surface_t* surface = nullptr;
    std::string error;
  };
  auto shot = std::make_shared<Shot>();
  auto holder = std::make_unique<std::shared_ptr<Shot>>(shot);
  webkit_web_view_get_snapshot(
      window.web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Shot>> s(static_cast<std::shared_ptr<Shot>*>(data));
        GError* error = nullptr;
        (*s)->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!(*s)->surface) (*s)->error = error ? error->message : "no snapshot";
        g_clear_error(&error);
        (*s)->done = true;
      },
      holder.release());
  if (!run_until([&] { return shot->done; })) return std::unexpected("the snapshot timed out");
  if (!shot->surface) return std::unexpected(shot->error);
  std::filesystem::path path = DesktopSession::screenshot_dir() / (name + ".png");
  // The error code keeps this from throwing; a folder that could not be made shows up as the PNG
  // write's failure below.
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  cairo_status_t status = cairo_surface_write_to_png(shot->surface, path.c_str());
  // Released before the status is looked at, so a failed write frees the surface too.
  cairo_surface_destroy(shot->surface);
  if (status != CAIRO_STATUS_SUCCESS) return std::unexpected(cairo_status_to_string(status));
  return path;
}

std::expected<std::filesystem::path, std::string> screenshot_display(const std::string& name) {
  // The root window spans the whole X screen, which is why windows of other processes are in the
  // picture.
  GdkWindow* root = gdk_get_default_root_window();
  if (!root) return std::unexpected("no display");
  GdkPixbuf* shot =
      gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (!shot) return std::unexpected("the display could not be read");
  std::filesystem::path path = DesktopSession::screenshot_dir() / (name + ".png");
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  GError* error = nullptr;
  bool saved = gdk_pixbuf_save(shot, path.c_str(), "png", &error, nullptr) != 0;
  g_object_unref(shot);
  if (!saved) {
    std::string message = error ? error->message : "the PNG could not be written";
    g_clear_error(&error);
    return std::unexpected(message);
  }
  return path;
}

}  // namespace pelmo_test
