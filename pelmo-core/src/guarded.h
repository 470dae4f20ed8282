#pragma once

#include <mutex>
#include <utility>

namespace pelmo_core {

// A value that is only reached while its own mutex is held.
template <class T>
class Guarded {
 public:
  // Access to the value for as long as the lock lives.
  class Lock {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Guarded;
    Lock(std::mutex& m, T& value) : lock_(m), value_(&value) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Blocks until the mutex is free.
  Lock lock() { return Lock(mutex_, value_); }

 private:
  std::mutex mutex_;
  T value_;
};

}  // namespace pelmo_core
