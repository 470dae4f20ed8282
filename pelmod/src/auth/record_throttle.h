#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pelmod::auth {

// Bounds how often one principal's refusals go on record: at most kPerWindow
// records in a window of kWindow from its first; the rest are counted, and
// the first record of a later window carries their sum. At most kMaxKeys
// principals are followed (past them, the one whose window began longest ago
// is forgotten). Memory only; instants come from the monotonic clock and are
// passed in. Not thread-safe: keep it behind its mutex.
class RecordThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t kPerWindow = 10;
  static constexpr Clock::duration kWindow = std::chrono::seconds(60);
  static constexpr std::size_t kMaxKeys = 10000;

  // The refusals left off the record before this one, and over how long.
  struct Unrecorded {
    std::uint64_t count = 0;
    Clock::duration over{};
  };

  // None when this refusal goes unrecorded; else what was left off before it
  // (a count of 0 when nothing was).
  std::optional<Unrecorded> admit(std::string_view key, Clock::time_point now);

  std::size_t keys() const { return by_key_.size(); }

 private:
  struct Entry {
    Clock::time_point start{};
    std::size_t recorded = 0;
    std::uint64_t unrecorded = 0;
    Clock::time_point first_unrecorded{};
  };
  std::unordered_map<std::string, Entry> by_key_;
};

}  // namespace pelmod::auth
