#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "window/window_setup.h"

namespace pelmo_desktop::window {

struct Point {
  int x = 0;
  int y = 0;
};
struct Size {
  int width = 0;
  int height = 0;
};
// A monitor as GDK reports it: its area in logical pixels and its scale.
struct Monitor {
  std::string name;
  Point position;
  Size size;
  int scale = 1;
};

// The outcome of a script run in a page: its value as JSON text ("null" for
// undefined), or the script's error text.
using ScriptResult = std::expected<std::string, std::string>;

// One top-level window with one web view. GTK thread only. Made by Windows;
// every operation on a closed window does nothing or fails with "the window
// {label} is closed".
class WebWindow {
 public:
  ~WebWindow();
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  const std::string& label() const { return label_; }
  bool closed() const { return window_ == nullptr; }
  // The widgets, for the thin wrappers of other modules (dialog parents,
  // snapshots); nullptr once closed.
  GtkWindow* gtk_window() const { return window_ ? GTK_WINDOW(window_) : nullptr; }
  WebKitWebView* web_view() const { return view_; }

  void show();
  void hide();
  bool visible() const;
  // Brings the window to the front with the input focus.
  std::expected<void, std::string> focus();
  bool focused() const;

  void set_title(std::string_view title);
  std::string title() const;

  // Loads `address` (resolved as resolve_address does). The shell's own
  // navigation may go to an own page even from a remote page.
  std::expected<void, std::string> navigate(std::string_view address);
  // The address the web view shows now (empty before any load).
  std::string url() const;
  void reload();
  // The address whose load failed, while the web view shows WebKit's error
  // page for it (that page cannot reload it); empty otherwise.
  const std::string& failed_address() const { return failed_address_; }

  // Runs `script` in the top frame's page world; `done` gets its value as JSON.
  void evaluate(std::string_view script, std::function<void(ScriptResult)> done);
  // Runs `script` and ignores its outcome.
  void run_script(std::string_view script);

  void close();

  // Puts `bar` (a GtkMenuBar, or nullptr for none) above the web view,
  // in place of the one there before. The window grows or shrinks by the
  // bar's height while it still has its first size, so the web view keeps
  // the size it was made with.
  void set_menu_bar(GtkWidget* bar);

  void set_keep_above(bool above);
  bool keep_above() const { return keep_above_; }
  bool maximized() const;
  void toggle_maximize();
  bool minimized() const;
  bool fullscreen() const;
  bool decorated() const;
  bool resizable() const;

  Size inner_size() const;
  Size outer_size() const;
  Point inner_position() const;
  Point outer_position() const;
  void move(int x, int y);
  // Asks for that size and gives the size the window takes: never less than
  // its least size (the web view's least size and the menu bar).
  Size resize(int width, int height);
  // The monitor that holds most of the window (the primary one before it is shown).
  Monitor monitor() const;

 // Only Windows makes windows.
  class Key {
    friend class Windows;
    Key() = default;
  };
  WebWindow(Key, const WindowSpec& spec, WebKitWebContext* context, std::function<void(WebKitUserContentManager*)> setup_content,
            std::function<void(const std::string&)> on_closed);

 private:
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  bool may_load_own(std::string_view address);
  GdkWindowState state() const;

  std::string label_;
  GtkWidget* window_ = nullptr;  // owned by GTK; nullptr once destroyed
  WebKitWebView* view_ = nullptr;  // our reference, kept until we go
  GtkWidget* box_ = nullptr;       // menu bar above, web view below; owned by the window
  GtkWidget* menu_bar_ = nullptr;  // owned by box_
  Size first_size_;                // the web view's size as made, logical pixels
  std::string failed_address_;
  std::function<void(const std::string&)> on_closed_;
  // An own-page address the shell itself asked for, let through once.
  std::string own_navigation_;
  bool keep_above_ = false;
};

// Gives every monitor of the default display.
std::vector<Monitor> monitors();
// The primary monitor (the first when none is marked primary).
std::optional<Monitor> primary_monitor();

}  // namespace pelmo_desktop::window
