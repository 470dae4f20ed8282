/*
 * Allows a set number of lines per window of at least a second, and counts the refused ones until
 * a later window reports them.
 */
#include "host/line_budget.h"

#include <utility>

#include <fmt/format.h>

namespace pelmod {

LineBudget::LineBudget(std::size_t per_second, std::string sum) : per_second_(per_second), sum_(std::move(sum)) {}

bool LineBudget::take(Clock::time_point now, std::string& summary) {
  summary.clear();
  std::uint64_t summarised = 0;
  Clock::duration over{};
  {
    std::lock_guard lock(mutex_);
    if (!started_ || now - start_ >= std::chrono::seconds(1)) {
      started_ = true;
      start_ = now;
      written_ = 0;
    }
    if (written_ == per_second_) {
      // Only the first refusal sets the time from which the summary measures.
      if (unwritten_++ == 0) since_ = now;
      return false;
    }
    ++written_;
    summarised = std::exchange(unwritten_, 0);
    over = now - since_;
  }
  if (summarised > 0) {
    // Whole seconds plus one: 2.4 s reads as 3, and a short span never as 0.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(over).count() + 1;
    summary = fmt::format(fmt::runtime(sum_), summarised, seconds);
  }
  return true;
}

}  // namespace pelmod
