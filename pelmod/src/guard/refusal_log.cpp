#include "guard/refusal_log.h"

#include <utility>

#include <fmt/format.h>

#include "base/log.h"

namespace pelmod::access {

std::string shown(std::string_view text) {
  if (text.size() <= kShownBytes) return std::string(text);
  return std::string(text.substr(0, kShownBytes)) + "…";
}

bool RefusalBudget::take(Clock::time_point now, std::string& summary) {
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
    if (written_ == kRefusalLinesPerSecond) {
      if (unwritten_++ == 0) since_ = now;
      return false;
    }
    ++written_;
    summarised = std::exchange(unwritten_, 0);
    over = now - since_;
  }
  if (summarised > 0) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(over).count() + 1;
    summary = fmt::format("{} more requests were refused in the last {} s", summarised, seconds);
  }
  return true;
}

namespace {

// One budget for every refusal line of the process.
RefusalBudget& budget() {
  static RefusalBudget b;
  return b;
}

// Takes one line of the process's budget, writing first the sum of the
// refusals it left unwritten.
bool take_line() {
  std::string summary;
  if (!budget().take(RefusalBudget::Clock::now(), summary)) return false;
  if (!summary.empty()) pelmo_core::log::get("pelmod::access").warn("{}", summary);
  return true;
}

}  // namespace

void log_refusal(std::string_view method, std::string_view path, std::string_view who, std::string_view why) {
  if (!take_line()) return;
  pelmo_core::log::get("pelmod::access").warn("refused {} {} from {}: {}", shown(method), shown(path), who, why);
}

void log_locked_sign_in(std::string_view name, std::string_view who, std::uint64_t minutes) {
  if (!take_line()) return;
  pelmo_core::log::get("pelmod::access").warn("sign-in refused for {} from {}: too many failures, locked for {} min",
                                              shown(name), who, minutes);
}

}  // namespace pelmod::access
