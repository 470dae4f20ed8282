#include "window/application.h"

#include <utility>

#include "window/main_thread.h"

namespace pelmo_desktop::window {

Application::Application(std::string id, LayerOptions options)
    : app_(gtk_application_new(id.c_str(), G_APPLICATION_NON_UNIQUE)), options_(std::move(options)) {}

Application::~Application() {
  windows_.reset();
  if (first_window_ != 0) g_signal_handler_disconnect(app_, first_window_);
  g_object_unref(app_);
}

void Application::on_activate(GApplication* app, gpointer self) {
  auto* a = static_cast<Application*>(self);
  // The start holds the loop until its first window joins; from then on each
  // open window holds it (GTK's own hold), so closing the last one ends it.
  g_application_hold(app);
  a->first_window_ = g_signal_connect(app, "window-added", G_CALLBACK(on_first_window), a);
  a->windows_ = std::make_unique<Windows>(std::move(a->options_));
  a->windows_->set_application(a->app_);
  if (a->setup_) a->setup_(*a);
}

void Application::on_first_window(GtkApplication* app, GtkWindow*, gpointer self) {
  // GTK's handler has run before this one: the new window holds the loop already.
  g_signal_handler_disconnect(app, std::exchange(static_cast<Application*>(self)->first_window_, 0));
  g_application_release(G_APPLICATION(app));
}

int Application::run(std::function<void(Application&)> setup) {
  setup_ = std::move(setup);
  g_signal_connect(app_, "activate", G_CALLBACK(on_activate), this);
  char program[] = "pelmo-desktop";
  char* argv[] = {program, nullptr};
  return g_application_run(G_APPLICATION(app_), 1, argv);
}

void Application::quit() {
  // Windows first, while GTK still runs; then the loop.
  if (windows_)
    for (const auto& window : windows_->all()) window->close();
  g_application_quit(G_APPLICATION(app_));
}

RunHold Application::hold() {
  // The reference keeps the application for a release that comes after it.
  GApplication* app = G_APPLICATION(g_object_ref(app_));
  if (on_main_thread())
    g_application_hold(app);
  else
    post_to_main([app] { g_application_hold(app); });
  return RunHold([app] {
    post_to_main([app] {
      g_application_release(app);
      g_object_unref(app);
    });
  });
}

}  // namespace pelmo_desktop::window
