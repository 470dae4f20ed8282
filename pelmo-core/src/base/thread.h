#pragma once

#include <cstddef>
#include <functional>
#include <pthread.h>
#include <string>

#include "base/error.h"

namespace pelmo_core {

// The stack of the program's named threads.
inline constexpr std::size_t kThreadStackBytes = 2 * 1024 * 1024;

// A thread with a name (seen in ps, top and gdb) and a chosen stack size.
// It is joined when destroyed unless it was detached; a thread that runs for
// the life of the process is detached by its owner.
class NamedThread {
 public:
  NamedThread() = default;
  NamedThread(NamedThread&& other) noexcept;
  NamedThread& operator=(NamedThread&& other) noexcept;
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  ~NamedThread();

  bool joinable() const { return started_; }
  void join();
  void detach();

 private:
  friend Result<NamedThread> spawn_named(std::string, std::function<void()>, std::size_t);
  pthread_t handle_{};
  bool started_ = false;
};

// Starts `body` on a new thread named `name` (at most 15 bytes are kept by the
// system) with a stack of `stack_bytes`. Fails with the system's reason.
Result<NamedThread> spawn_named(std::string name, std::function<void()> body,
                                std::size_t stack_bytes = kThreadStackBytes);

// The cores this process may run on (at least 1): the CPU set it was given,
// as taskset or a container's cpuset limits it, not every core the machine
// has, which is what std::thread::hardware_concurrency counts.
unsigned usable_cores();

}  // namespace pelmo_core
