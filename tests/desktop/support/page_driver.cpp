/*
 * Turns element ids and texts into small scripts, runs them in the page and decodes their JSON
 * results. Reads go through page_value, which folds every script failure into an empty string;
 * fields, clicks and focus are also handled by script, whereas keys are sent as GTK events. The
 * waiting helpers repeat such reads through run_until until the page shows what is wanted.
 */
#include "page_driver.h"

#include <gtk/gtk.h>

#include <fmt/format.h>

#include "gtk_driver.h"
#include "json/reader.h"
#include "json/writer.h"

namespace pelmo_test {

namespace {

using pelmo_desktop::window::WebWindow;

// A JSON string literal is also a JavaScript one, so quotes and backslashes in ids or texts cannot
// break the script: a"b becomes "a\"b", quotes included.
std::string js_string(std::string_view s) {
  std::string out;
  pelmo_core::json::append_string(out, s);
  return out;
}

std::string element(std::string_view id) { return fmt::format("document.getElementById({})", js_string(id)); }

std::string text_value(WebWindow& window, std::string_view expression) {
  // The fallback turns null and undefined into an empty string; String alone would give the words
  // "null" or "undefined". For a missing element, ?. gives undefined and the result is "".
  auto json = pelmo_core::json::parse(page_value(window, fmt::format("String({} ?? '')", expression)));
  return json && json->as_string() ? *json->as_string() : std::string();
}

bool true_value(WebWindow& window, std::string_view expression) {
  // A script that throws gives "", which is not "true", so a missing element reads as false. A
  // test for false therefore does not prove that the element exists.
  return page_value(window, fmt::format("Boolean({})", expression)) == "true";
}

void send_key(WebWindow& window, GdkEventType type, unsigned keyval) {
  GtkWidget* view = GTK_WIDGET(window.web_view());
  GdkDisplay* display = gtk_widget_get_display(view);
  GdkEvent* event = gdk_event_new(type);
  // gdk_event_free drops a reference to the window, so the event needs one of its own.
  event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view)));
  event->key.send_event = TRUE;
  event->key.time = GDK_CURRENT_TIME;
  event->key.keyval = keyval;
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  // Looks up a physical key that produces this symbol, so the event carries a hardware code as a
  // real one does. The first match is used; with none, code and group stay zero.
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count) && count > 0) {
    event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    event->key.group = static_cast<guint8>(keys[0].group);
  }
  g_free(keys);
  gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
  // Dispatches within this call, without passing through the X server.
  gtk_main_do_event(event);
  gdk_event_free(event);
}

}  // namespace

std::string page_value(WebWindow& window, std::string_view expression) {
  auto value = run_in_page(window, fmt::format("return {};", expression));
  return value ? *value : std::string();
}

std::string text_of(WebWindow& window, std::string_view id) {
  return text_value(window, fmt::format("{}?.textContent", element(id)));
}

std::string value_of(WebWindow& window, std::string_view id) {
  return text_value(window, fmt::format("{}?.value", element(id)));
}

bool is_hidden(WebWindow& window, std::string_view id) { return true_value(window, element(id) + ".hidden"); }

bool is_checked(WebWindow& window, std::string_view id) { return true_value(window, element(id) + ".checked"); }

bool has_class(WebWindow& window, std::string_view id, std::string_view name) {
  return true_value(window, fmt::format("{}.classList.contains({})", element(id), js_string(name)));
}

void type_into(WebWindow& window, std::string_view id, std::string_view text) {
  // Setting a value by script fires no event, so the input event is sent by hand for the page's
  // listeners. The doubled braces are fmt's escape for single ones.
  run_in_page(window, fmt::format("const e = {}; e.focus(); e.value = {}; "
                                  "e.dispatchEvent(new InputEvent('input', {{bubbles: true}}));",
                                  element(id), js_string(text)));
}

void click(WebWindow& window, std::string_view id) { run_in_page(window, element(id) + ".click();"); }

void focus(WebWindow& window, std::string_view id) { run_in_page(window, element(id) + ".focus();"); }

void press_key(WebWindow& window, unsigned keyval) {
  // GTK passes key events to the focused widget, so the web view must have the focus first.
  gtk_widget_grab_focus(GTK_WIDGET(window.web_view()));
  send_key(window, GDK_KEY_PRESS, keyval);
  send_key(window, GDK_KEY_RELEASE, keyval);
  // The web process handles the keys after a round trip; one more script
  // round trip makes sure they have arrived before the caller looks.
  run_in_page(window, "return 0;");
}

std::string wait_text(WebWindow& window, std::string_view id, const std::function<bool(const std::string&)>& done,
                      std::chrono::milliseconds timeout) {
  // Kept outside the condition so that the text returned is the one last tested, also after a
  // time-out.
  std::string text;
  run_until(
      [&] {
        text = text_of(window, id);
        return done(text);
      },
      timeout);
  return text;
}

bool prefer_dark(WebWindow& window, bool dark) {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
  const std::string want = dark ? "true" : "false";
  // The setting reaches the web process asynchronously, so the page is asked until its answer
  // matches.
  return run_until([&] { return page_value(window, "matchMedia('(prefers-color-scheme: dark)').matches") == want; },
                   10s);
}

bool screenshots_light_and_dark(WebWindow& window, const std::string& name) {
  bool ok = prefer_dark(window, false) && screenshot(window, name + "-light").has_value();
  // The ok stands last so that the dark shot is tried even after the light one failed. In the same
  // way, the return line switches back to light before it looks at ok.
  ok = prefer_dark(window, true) && screenshot(window, name + "-dark").has_value() && ok;
  return prefer_dark(window, false) && ok;
}

}  // namespace pelmo_test
