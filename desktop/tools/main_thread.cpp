#include "tools/main_thread.h"

#include <memory>

#include <glib.h>

namespace pelmo_desktop::tools {

namespace {

using Job = std::move_only_function<void()>;

gboolean run_job(gpointer data) {
  (*static_cast<Job*>(data))();
  return G_SOURCE_REMOVE;
}

void drop_job(gpointer data) { std::unique_ptr<Job>(static_cast<Job*>(data)); }

}  // namespace

void run_on_main(std::move_only_function<void()> job) {
  // An idle source on the default context, never g_main_context_invoke: that
  // runs the job on the calling thread whenever the main loop is not running.
  auto held = std::make_unique<Job>(std::move(job));
  g_idle_add_full(G_PRIORITY_DEFAULT, run_job, held.release(), drop_job);
}

}  // namespace pelmo_desktop::tools
