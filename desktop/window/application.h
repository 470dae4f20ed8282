#pragma once

#include <functional>
#include <string>

#include <gtk/gtk.h>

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
  // until quit(); gives the loop's exit status. Call once.
  int run(std::function<void(Application&)> setup);
  // Ends the loop (GTK thread; use post_to_main from elsewhere).
  void quit();

  // Valid from `setup` on.
  Windows& windows() { return *windows_; }
  GtkApplication* gtk_application() const { return app_; }

 private:
  GtkApplication* app_;
  LayerOptions options_;
  std::unique_ptr<Windows> windows_;
  std::function<void(Application&)> setup_;
};

}  // namespace pelmo_desktop::window
