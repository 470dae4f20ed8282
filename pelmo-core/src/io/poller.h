#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "base/fd.h"

namespace pelmo_core::io {

// A readiness poller over descriptors: one wait reports which of the watched
// sources became readable, each by the token it was watched under.
class Poller {
 public:
  // Most events one wait reports; the rest are reported by the next wait.
  static constexpr std::size_t kMaxEvents = 64;

  static Result<Poller> create();

  Poller(Poller&& other) noexcept = default;
  Poller& operator=(Poller&& other) noexcept = default;

  // Watches `fd` for readability (and errors) under `token`. `fd` must stay
  // open while it is watched; closing it ends the watch.
  Result<void> watch_readable(int fd, std::uint64_t token);

  // Waits at most `timeout` for readiness and answers the tokens of the ready
  // sources (a source may appear once per wait). The wait keeps sub-millisecond
  // precision, so a short timeout never turns into a busy spin. An interrupted
  // wait answers no tokens; other failures are errors.
  Result<std::span<const std::uint64_t>> wait(std::chrono::nanoseconds timeout);

 private:
  explicit Poller(int fd) : fd_(fd) {}

  Fd fd_;
  std::array<std::uint64_t, kMaxEvents> ready_{};  // tokens of the last wait
};

// Lets every wait of the calling thread end up to `slack` after its time-out,
// so that the system can serve the timers falling within it with one wake-up
// instead of one each. Wake-ups by readiness are not delayed.
void set_wait_slack(std::chrono::nanoseconds slack);

}  // namespace pelmo_core::io
