/*
 * Runs a function on a thread with a chosen stack size while the caller waits, and ends the
 * process with a last line on standard error.
 */
#include "window/stack_thread.h"

#include <cstdio>
#include <cstdlib>

#include "base/thread.h"

namespace pelmo_desktop::window {

pelmo_core::Result<void> run_on_large_stack(std::string name, std::function<void()> body, std::size_t stack_bytes) {
  auto thread = pelmo_core::spawn_named(std::move(name), std::move(body), stack_bytes);
  if (!thread) return pelmo_core::fail(pelmo_core::Error("unable to create thread with 8MiB stack", thread.error()));
  thread->join();
  return {};
}

void exit_fatal(std::string_view line) {
  // The precision bounds the print, since a string_view need not end in a zero byte.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
  std::exit(kFatalExitStatus);
}

}  // namespace pelmo_desktop::window
