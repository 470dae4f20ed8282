#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/line_budget.h"

// The guard's warning lines about refused requests, which outside callers can
// provoke at will: what they sent is cut short, and a flood of refusals is
// summed up instead of written line by line. Target pelmod::access.
namespace pelmod::access {

inline constexpr std::size_t kShownBytes = 200;
inline constexpr std::size_t kRefusalLinesPerSecond = 100;

// `text` as a log line or audit record shows it: at most kShownBytes bytes,
// followed by "…" when it was longer.
std::string shown(std::string_view text);

// The allowance of the guard's warning lines: at most kRefusalLinesPerSecond
// a second, the first line allowed after refusals went unwritten preceded by
// "{n} more requests were refused in the last {s} s".
class RefusalBudget : public LineBudget {
 public:
  RefusalBudget() : LineBudget(kRefusalLinesPerSecond, "{} more requests were refused in the last {} s") {}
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
