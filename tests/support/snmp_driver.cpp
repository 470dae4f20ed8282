/*
 * Plays a poll job to its end on the calling thread, with one UDP socket and no other thread. The
 * poller's outcome steers the loop: a request is sent and starts a new deadline, a report ends the
 * job, and an empty outcome means to go on waiting. Each datagram or expired deadline goes back to
 * the poller and yields the next outcome.
 */
#include "snmp_driver.h"

#include <stdexcept>
#include <variant>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pelmo_test {

namespace net = pelmo_core::net;
namespace poll = pelmo_core::snmp::poll;
using Clock = std::chrono::steady_clock;

PollDriver::PollDriver(bool v6) {
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("poll driver: socket");
  // Port 0 lets the kernel choose a free port, which getsockname reads back after the bind.
  net::SocketAddr any{v6 ? *net::parse_ip("::1") : net::IpAddr::v4(127, 0, 0, 1), 0};
  sockaddr_storage ss{};
  socklen_t len = net::to_sockaddr(any, ss);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) throw std::runtime_error("poll driver: bind");
  len = sizeof ss;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  local_ = *net::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

PollDriver::~PollDriver() {
  if (fd_ >= 0) ::close(fd_);
}

void PollDriver::send(const poll::SnmpRequest& request) {
  sockaddr_storage ss{};
  socklen_t len = net::to_sockaddr(request.target, ss);
  ::sendto(fd_, request.datagram.data(), request.datagram.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
}

DrivenPoll PollDriver::run(poll::Poller& poller, std::uint32_t device_id, const net::SocketAddr& target,
                           const pelmo_core::settings::SnmpSettings& settings, const std::function<void()>& after_send) {
  DrivenPoll result;
  // Large enough for any UDP payload, so no answer is cut short.
  std::vector<std::uint8_t> buffer(65536);
  auto first = poller.start_job(device_id, target, settings, Clock::now());
  if (!first) throw std::runtime_error("poll driver: the device already has a job");
  poll::PollOutcome outcome = std::move(*first);
  std::uint32_t waiting_for = 0;
  Clock::time_point deadline;
  for (;;) {
    if (auto* request = std::get_if<poll::SnmpRequest>(&outcome)) {
      send(*request);
      ++result.datagrams;
      waiting_for = request->request_id;
      // Only a request moves the deadline: with a time-out of 1000 ms, a stray datagram after 400
      // ms leaves 600. It is set before `after_send`, whose running time therefore counts too.
      deadline = Clock::now() + request->timeout;
      if (after_send) after_send();
    } else if (auto* report = std::get_if<pelmo_core::snmp::SnmpReport>(&outcome)) {
      result.report = std::move(*report);
      return result;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd_, POLLIN, 0};
    // The cast drops part of a millisecond, so one is added: 2.7 ms left becomes a wait of 3. At 0
    // or below, poll(2) only looks, and an answer already queued still wins over the time-out.
    if (::poll(&p, 1, left > 0 ? static_cast<int>(left) + 1 : 0) == 1) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      ssize_t got = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
      if (got < 0) continue;
      auto from = net::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
      outcome = poller.on_datagram(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)),
                                   *from, Clock::now());
    } else if (Clock::now() >= deadline) {
      outcome = poller.on_timeout(waiting_for, Clock::now());
      // After a time-out the poller owes a new request or a report; with neither, this loop would
      // never end.
      if (std::holds_alternative<std::monostate>(outcome)) throw std::runtime_error("poll driver: the job vanished");
    } else {
      // Clears the old outcome, or the next round would send its request again.
      outcome = std::monostate{};
    }
  }
}

}  // namespace pelmo_test
