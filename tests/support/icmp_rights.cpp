/*
 * Tells tests whether this process can use ICMP: none when it can, else a text saying what failed.
 * One check starts the engine's own IPv4 worker, the other opens raw sockets directly for both
 * families. Each runs on its first call and keeps its answer for the life of the process.
 */
#include "icmp_rights.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <tuple>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "icmp/probe.h"
#include "io/waker.h"

namespace pelmo_test {
namespace {

// Asked the way the engine asks: a worker opens its socket or says which right is missing.
std::optional<std::string> ask_for_icmp() {
  auto waker = pelmo_core::io::Waker::create();
  if (!waker) return "no wake-up for an ICMP worker: " + waker.error().to_string();
  auto wake = std::make_shared<const pelmo_core::io::Waker>(std::move(*waker));
  auto worker = pelmo_core::icmp::spawn_worker(pelmo_core::icmp::Family::V4, wake);
  if (!worker) return "needs ICMP rights: " + worker.error().to_string();
  return std::nullopt;
}

std::optional<std::string> ask_for_raw_icmp() {
  // Both families must open; the first refusal ends the check and names its protocol.
  for (auto [domain, protocol, name] : {std::tuple{AF_INET, int{IPPROTO_ICMP}, "ICMP"},
                                        std::tuple{AF_INET6, int{IPPROTO_ICMPV6}, "ICMPv6"}}) {
    int fd = ::socket(domain, SOCK_RAW | SOCK_CLOEXEC, protocol);
    if (fd < 0) return std::string("needs raw ") + name + " sockets: " + std::strerror(errno);
    ::close(fd);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> icmp_unavailable() {
  // A local static is set once even when threads race here, so rights gained later go unnoticed.
  static const std::optional<std::string> answer = ask_for_icmp();
  return answer;
}

std::optional<std::string> raw_icmp_unavailable() {
  static const std::optional<std::string> answer = ask_for_raw_icmp();
  return answer;
}

}  // namespace pelmo_test
