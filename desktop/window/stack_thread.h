#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelmo_desktop::window {

// The stack of the thread that creates the application context.
inline constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// Runs `body` on a new thread named `name` with a stack of `stack_bytes`
// and waits for it with no time limit. Fails, with the system's reason under
// "unable to create thread with 8MiB stack", when the thread cannot start.
pelmo_core::Result<void> run_on_large_stack(std::string name, std::function<void()> body,
                                            std::size_t stack_bytes = kContextStackBytes);

// The process's exit status for a fatal start-up failure.
inline constexpr int kFatalExitStatus = 101;

// Writes `line` and a line feed to standard error and ends the process with
// kFatalExitStatus.
[[noreturn]] void exit_fatal(std::string_view line);

}  // namespace pelmo_desktop::window
