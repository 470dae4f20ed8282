#pragma once

#include <functional>

namespace pelmo_desktop::window {

// Queues `fn` to run on the GTK main thread, from any thread. It always runs
// later, from the main loop, never inside this call, so a caller on the main
// thread may hold its own state while posting.
void post_to_main(std::function<void()> fn);

// True on the thread that owns GLib's default main context (the GTK thread).
bool on_main_thread();

}  // namespace pelmo_desktop::window
