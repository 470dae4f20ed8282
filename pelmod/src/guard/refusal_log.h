#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

// The guard's warning lines about refused requests, which outside callers can
// provoke at will: what they sent is cut short, and a flood of refusals is
// summed up instead of written line by line. Target pelmod::access.
namespace pelmod::access {

inline constexpr std::size_t kShownBytes = 200;
inline constexpr std::size_t kRefusalLinesPerSecond = 100;

// `text` as a log line or audit record shows it: at most kShownBytes bytes,
// followed by "…" when it was longer.
std::string shown(std::string_view text);

// The allowance of warning lines: at most kRefusalLinesPerSecond in a second
// that starts with its first line. Refusals beyond it are counted, and the
// first line allowed after them is preceded by their sum. The caller says what
// time it is, so that the seconds can be stepped through.
class RefusalBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // Whether a line may be written at `now`. When it may and refusals went
  // unwritten before it, `summary` receives the line that sums them up
  // ("{n} more requests were refused in the last {s} s"), else it is emptied.
  bool take(Clock::time_point now, std::string& summary);

 private:
  std::mutex mutex_;
  Clock::time_point start_{};
  bool started_ = false;
  std::size_t written_ = 0;      // lines in the current second
  std::uint64_t unwritten_ = 0;  // refusals not written since the last summary
  Clock::time_point since_{};    // when the first unwritten one came
};

// Writes "refused {method} {path} from {who}: {why}" with method and path
// shown(), at most kRefusalLinesPerSecond times a second. The refusals left
// unwritten are counted, and the first line of a later second is preceded by
// "{n} more requests were refused in the last {s} s".
void log_refusal(std::string_view method, std::string_view path, std::string_view who, std::string_view why);

// Writes "sign-in refused for {name} from {who}: too many failures, locked for
// {minutes} min" with the name shown(), within the same budget as log_refusal.
void log_locked_sign_in(std::string_view name, std::string_view who, std::uint64_t minutes);

}  // namespace pelmod::access
