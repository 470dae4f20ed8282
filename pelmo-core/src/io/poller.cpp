/*
 * Waits on an epoll instance for watched descriptors to become readable. Each descriptor is
 * registered with the caller's token, which the kernel hands back with the event, so no lookup
 * table is kept here. A wait copies the tokens into the poller's own array, so the span it returns
 * is overwritten by the next wait that finds something.
 */
#include "io/poller.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <utility>

namespace pelmo_core::io {

Result<Poller> Poller::create() {
  int fd = epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return fail(os_error("epoll", errno));
  return Poller(fd);
}

Result<void> Poller::watch_readable(int fd, std::uint64_t token) {
  epoll_event event{};
  // Without EPOLLET the watch is level-triggered: a source left undrained is reported again by the
  // next wait.
  event.events = EPOLLIN;
  event.data.u64 = token;
  if (epoll_ctl(fd_.get(), EPOLL_CTL_ADD, fd, &event) != 0) return fail(os_error("epoll add", errno));
  return {};
}

Result<std::span<const std::uint64_t>> Poller::wait(std::chrono::nanoseconds timeout) {
  // A negative timeout becomes an immediate check; unclamped, -1 ms would make epoll_wait block
  // without limit.
  if (timeout < std::chrono::nanoseconds::zero()) timeout = std::chrono::nanoseconds::zero();
  epoll_event events[kMaxEvents];
  timespec limit{};
  // 1.5 s splits into tv_sec 1 and tv_nsec 500,000,000.
  limit.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000'000);
  limit.tv_nsec = static_cast<long>(timeout.count() % 1'000'000'000);
  int n = epoll_pwait2(fd_.get(), events, static_cast<int>(kMaxEvents), &limit, nullptr);
  if (n < 0 && errno == ENOSYS) {
    // Kernels before 5.11 wait in whole milliseconds: round up rather than spin.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
    n = epoll_wait(fd_.get(), events, static_cast<int>(kMaxEvents), static_cast<int>(ms));
  }
  if (n < 0) {
    if (errno == EINTR) return std::span<const std::uint64_t>{};
    return fail(os_error("epoll wait", errno));
  }
  for (int i = 0; i < n; ++i) ready_[static_cast<std::size_t>(i)] = events[i].data.u64;
  return std::span<const std::uint64_t>(ready_.data(), static_cast<std::size_t>(n));
}

void set_wait_slack(std::chrono::nanoseconds slack) {
  // A slack of 0 would mean "the default" to the system; 1 ns is the least.
  auto ns = std::max<std::chrono::nanoseconds::rep>(slack.count(), 1);
  prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(ns), 0, 0, 0);
}

}  // namespace pelmo_core::io
