#include "guard/refusal_log.h"

#include <fmt/format.h>

#include "base/log.h"
#include "guard/access_log.h"

namespace pelmod::access {

std::string shown(std::string_view text) {
  if (text.size() <= kShownBytes) return std::string(text);
  return std::string(text.substr(0, kShownBytes)) + "…";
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
  if (!summary.empty()) logger().warn("{}", summary);
  return true;
}

}  // namespace

void log_refusal(std::string_view method, std::string_view path, std::string_view who, std::string_view why) {
  if (!take_line()) return;
  logger().warn("refused {} {} from {}: {}", shown(method), shown(path), who, why);
}

void log_locked_sign_in(std::string_view name, std::string_view who, std::uint64_t minutes) {
  if (!take_line()) return;
  logger().warn("sign-in refused for {} from {}: too many failures, locked for {} min",
                                              shown(name), who, minutes);
}

}  // namespace pelmod::access
