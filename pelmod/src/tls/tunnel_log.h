#pragma once

#include <cstddef>
#include <utility>

#include <fmt/format.h>

#include "tls/tls_log.h"

// The local tunnel's warning lines (target pelmod::tls), which any program on
// this computer can provoke by connecting to it: a flood is summed up instead
// of written line by line.
namespace pelmod::tls {

// The web view opens a handful of connections a second; more warnings than
// this in one second come from a flood.
inline constexpr std::size_t kTunnelLinesPerSecond = 10;

// Takes one line of the tunnel's allowance, writing first "{n} more tunnel
// warnings were left out in the last {s} s" when lines went unwritten.
bool take_tunnel_line();

// Writes the warning when the allowance has room for it.
template <class... Args>
void warn_tunnel(fmt::format_string<Args...> format, Args&&... args) {
  if (take_tunnel_line()) logger().warn(format, std::forward<Args>(args)...);
}

}  // namespace pelmod::tls
