#pragma once

#include <functional>
#include <string>

#include <gtk/gtk.h>

#include "window/run_hold.h"
#include "window/windows.h"

namespace pelmo_desktop::window {

// The desktop program's GTK application: its main loop runs on the thread
// that calls run(), which must be the process's main thread.
class Application {
 public:
  // `id` is the application identifier ("org.pelmo.desktop"); several copies
  // of the program may run at once.
  Application(std::string id, LayerOptions options);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Initialises GTK, runs `setup` once the loop is ready, and runs the loop
  // until its last window has closed, or quit(); gives the loop's exit status.
  // Until the first window exists, and while a hold() lives, the loop runs
  // with no window open. Call once.
  int run(std::function<void(Application&)> setup);
  // Closes every window and ends the loop (GTK thread; use post_to_main from elsewhere).
  void quit();
  // Keeps the loop running while the hold lives, also once the last window
  // has closed. Any thread; taken off the GTK thread it holds from the loop's
  // next turn.
  RunHold hold();

  // Valid from `setup` on.
  Windows& windows() { return *windows_; }
  GtkApplication* gtk_application() const { return app_; }

 private:
  static void on_activate(GApplication* app, gpointer self);
  static void on_first_window(GtkApplication* app, GtkWindow* window, gpointer self);

  GtkApplication* app_;
  LayerOptions options_;
  std::unique_ptr<Windows> windows_;
  std::function<void(Application&)> setup_;
  gulong first_window_ = 0;  // the handler that ends the start's hold
};

}  // namespace pelmo_desktop::window
