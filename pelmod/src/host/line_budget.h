#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace pelmod {

// The allowance of a log line that outside callers can provoke at will: at
// most `per_second` lines in a second that starts with its first line. Lines
// beyond it are counted, and the first line allowed after them is preceded by
// their sum. The caller says what time it is, so that the seconds can be
// stepped through. Thread-safe.
class LineBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // `sum` words the sum: its first "{}" takes the number of lines left out,
  // its second the seconds they came in.
  LineBudget(std::size_t per_second, std::string sum);

  // Whether a line may be written at `now`. When it may and lines went
  // unwritten before it, `summary` receives their sum, else it is emptied.
  bool take(Clock::time_point now, std::string& summary);

 private:
  const std::size_t per_second_;
  const std::string sum_;
  std::mutex mutex_;
  Clock::time_point start_{};
  bool started_ = false;
  std::size_t written_ = 0;      // lines in the current second
  std::uint64_t unwritten_ = 0;  // lines not written since the last summary
  Clock::time_point since_{};    // when the first unwritten one came
};

}  // namespace pelmod
