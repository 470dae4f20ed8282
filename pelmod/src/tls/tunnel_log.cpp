/*
 * Spends one budget of warning lines shared by all tunnels in the process; a due summary of
 * skipped lines is logged before the caller's own.
 */
#include "tls/tunnel_log.h"

#include <string>

#include "host/line_budget.h"
#include "tls/tls_log.h"

namespace pelmod::tls {

bool take_tunnel_line() {
  static LineBudget budget(kTunnelLinesPerSecond, "{} more tunnel warnings were left out in the last {} s");
  std::string summary;
  if (!budget.take(LineBudget::Clock::now(), summary)) return false;
  if (!summary.empty()) logger().warn("{}", summary);
  return true;
}

}  // namespace pelmod::tls
