#include "window/main_thread.h"

#include <glib.h>

#include <memory>

namespace pelmo_desktop::window {

void post_to_main(std::function<void()> fn) {
  using Job = std::function<void()>;
  auto job = std::make_unique<Job>(std::move(fn));
  // The idle source owns the job from here and frees it once it has run.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Job*>(data))();
        return G_SOURCE_REMOVE;
      },
      job.release(), [](gpointer data) { std::unique_ptr<Job>(static_cast<Job*>(data)); });
}

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()) != 0; }

}  // namespace pelmo_desktop::window
