#include "free_port.h"

#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pelmo_test {

namespace {

// Below the kernel's own ports, and above the fixed ports of common services.
constexpr int kLowest = 10000;
constexpr int kFewest = 1000;
constexpr int kTries = 200;

// The first port of the range the kernel picks from (Linux's default when unreadable).
int kernel_range_start() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int first = 32768;
  range >> first;
  return first;
}

// Binds a TCP socket to `port` on 127.0.0.1 and releases it: the port it got
// (the kernel's pick for port 0), or 0 when the bind failed.
std::uint16_t bind_once(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(port);
  socklen_t len = sizeof sin;
  bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0 &&
               ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) == 0;
  ::close(fd);
  return bound ? ntohs(sin.sin_port) : 0;
}

}  // namespace

std::uint16_t pick_port(const std::function<bool(std::uint16_t)>& usable) {
  static std::mutex mutex;
  static std::mt19937 random{std::random_device{}()};
  const int below = kernel_range_start();
  for (int i = 0; i < kTries; ++i) {
    std::uint16_t port = 0;
    if (below - kLowest >= kFewest) {
      std::lock_guard lock(mutex);
      port = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(kLowest, below - 1)(random));
    } else {
      port = bind_once(0);
    }
    if (port != 0 && usable(port)) return port;
  }
  throw std::runtime_error("no free port");
}

std::uint16_t free_port() {
  return pick_port([](std::uint16_t port) { return bind_once(port) != 0; });
}

}  // namespace pelmo_test
