#include "window/application.h"

namespace pelmo_desktop::window {

Application::Application(std::string id, LayerOptions options)
    : app_(gtk_application_new(id.c_str(), G_APPLICATION_NON_UNIQUE)), options_(std::move(options)) {}

Application::~Application() {
  windows_.reset();
  g_object_unref(app_);
}

int Application::run(std::function<void(Application&)> setup) {
  setup_ = std::move(setup);
  g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication* app, gpointer self) {
                     auto* a = static_cast<Application*>(self);
                     // The loop runs until quit(), whether or not a window is open.
                     g_application_hold(app);
                     a->windows_ = std::make_unique<Windows>(std::move(a->options_));
                     a->windows_->set_application(a->app_);
                     if (a->setup_) a->setup_(*a);
                   }),
                   this);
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

}  // namespace pelmo_desktop::window
