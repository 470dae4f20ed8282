#include "io/waker.h"

#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>

namespace pelmo_core::io {

Result<Waker> Waker::create() {
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return fail(os_error("eventfd", errno));
  return Waker(fd);
}

void Waker::wake() const noexcept {
  std::uint64_t one = 1;
  // A full counter (after 2^64 - 2 wake-ups without a reset) is still readable.
  [[maybe_unused]] ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

void Waker::reset() const noexcept {
  std::uint64_t count = 0;
  [[maybe_unused]] ssize_t n = ::read(fd_.get(), &count, sizeof count);
}

}  // namespace pelmo_core::io
