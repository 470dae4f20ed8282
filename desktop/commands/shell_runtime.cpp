/*
 * Starts the shell's runtime on the first call and returns the same object afterwards; concurrent
 * first callers wait for that one start.
 */
#include "commands/shell_runtime.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/thread.h"

namespace pelmo_desktop {

pelmod::server::ApiRuntime& shell_runtime() {
  // Never destroyed: its threads run until the process ends.
  static pelmod::server::ApiRuntime* const runtime = [] {
    // With one usable core there are still two workers.
    const auto workers = std::max(2u, pelmo_core::usable_cores());
    auto started = pelmod::server::ApiRuntime::start(workers);
    if (!started) {
      std::fprintf(stderr, "the desktop's runtime did not start: %s\n", started.error().to_string().c_str());
      std::exit(101);
    }
    return started->release();
  }();
  return *runtime;
}

}  // namespace pelmo_desktop
