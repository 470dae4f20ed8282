#pragma once

#include <utility>

namespace pelmo_core {

// A static object that is never destroyed. Threads that outlive main (the
// engine, the event pump) may still use it while the process runs its exit
// handlers, so it must not be freed before them. Declare it function-local.
template <class T>
class Forever {
 public:
  template <class... Args>
  explicit Forever(Args&&... args) : value_(std::forward<Args>(args)...) {}
  ~Forever() {}
  Forever(const Forever&) = delete;
  Forever& operator=(const Forever&) = delete;

  T& get() { return value_; }

 private:
  union {
    T value_;
  };
};

}  // namespace pelmo_core
