#include "access/refusal_log.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>

#include "base/log.h"

namespace pelmod::access {
namespace {

using Clock = std::chrono::steady_clock;

struct Window {
  std::mutex mutex;
  Clock::time_point start{};
  std::size_t written = 0;       // lines in the current second
  std::uint64_t unwritten = 0;   // refusals not written since the last summary
  Clock::time_point since{};     // when the first unwritten one came
};

Window& window() {
  static Window w;
  return w;
}

}  // namespace

std::string shown(std::string_view text) {
  if (text.size() <= kShownBytes) return std::string(text);
  return std::string(text.substr(0, kShownBytes)) + "…";
}

namespace {

// Takes one line of this second's budget; false when it is spent (the refusal
// is then counted). Before the first line after unwritten ones, writes their sum.
bool take_line() {
  Window& w = window();
  std::uint64_t summarised = 0;
  Clock::duration over{};
  {
    std::lock_guard lock(w.mutex);
    auto now = Clock::now();
    if (now - w.start >= std::chrono::seconds(1)) {
      w.start = now;
      w.written = 0;
    }
    if (w.written == kRefusalLinesPerSecond) {
      if (w.unwritten++ == 0) w.since = now;
      return false;
    }
    ++w.written;
    summarised = std::exchange(w.unwritten, 0);
    over = now - w.since;
  }
  if (summarised > 0) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(over).count() + 1;
    pelmo_core::log::get("pelmod::access").warn("{} more requests were refused in the last {} s", summarised, seconds);
  }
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
