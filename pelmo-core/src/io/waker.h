#pragma once

#include "base/error.h"
#include "base/fd.h"

namespace pelmo_core::io {

// A cross-thread wake-up for a Poller: any thread may wake it; the owner of the
// poller watches fd() and resets it when it was seen ready.
class Waker {
 public:
  static Result<Waker> create();

  Waker(Waker&& other) noexcept = default;
  Waker& operator=(Waker&& other) noexcept = default;

  // Makes fd() readable until the next reset. Never blocks; cannot fail in a
  // way the caller could act on, so failures are ignored.
  void wake() const noexcept;
  // Makes fd() unreadable again. Call it before looking at what the wakers
  // announced, so that a wake-up arriving meanwhile is not lost.
  void reset() const noexcept;

  int fd() const { return fd_.get(); }

 private:
  explicit Waker(int fd) : fd_(fd) {}

  Fd fd_;
};

}  // namespace pelmo_core::io
