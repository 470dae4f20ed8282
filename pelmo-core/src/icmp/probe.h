#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "io/poller.h"
#include "io/waker.h"
#include "base/ip.h"

namespace pelmo_core::icmp {

// The outcome of one echo. Every value but Ok is a failure.
enum class ProbeOutcome : std::uint8_t {
  Ok = 0,            // an echo reply arrived
  TimeExceeded = 1,  // a router reported the TTL or hop limit expired in transit
  Unreachable = 2,   // a destination-unreachable report (net, host, protocol or port)
  NoReply = 3,       // no reply in time, or another report
  SendFailed = 4,    // the request was not issued
};

// The address family a worker serves.
enum class Family : std::uint8_t { V4 = 0, V6 = 1 };

inline Family family_of(const net::IpAddr& address) {
  return address.is_v4() ? Family::V4 : Family::V6;
}

// 0.0.0.0 or ::, the source of a reply that came from no one.
net::IpAddr unspecified(Family family);

// One finished echo, handed from a worker to the engine. Every echo a worker
// accepted yields exactly one reply.
struct IcmpReply {
  // The measured round trip (microsecond precision); absent when the request
  // was never issued.
  std::optional<std::chrono::nanoseconds> rtt;
  std::chrono::steady_clock::time_point received_at;  // when the worker learnt the outcome
  std::uint16_t seq = 0;                              // the request's, unchanged
  // The replying host: the target for Ok, the reporting router for TimeExceeded
  // and Unreachable, unspecified(family) when nothing came back.
  net::IpAddr from;
  ProbeOutcome outcome = ProbeOutcome::NoReply;
};

// Why send_echo did not queue a request.
enum class SendError : std::uint8_t {
  WouldBlock,  // try again shortly
  WorkerGone,  // the worker has ended; every later send fails the same way
};

std::string_view to_string(SendError error);

// An ICMP echo worker as the engine sees it.
class IcmpProbe {
 public:
  virtual ~IcmpProbe() = default;

  // Watches what the probe needs watched on the engine's poller under `token`;
  // probes that wake the engine through its wake-up have nothing to watch.
  virtual Result<void> register_with(io::Poller& poller, std::uint64_t token) = 0;

  // Queues one echo to `target` (of the worker's family) with a 32-byte
  // payload, TTL or hop limit `ttl`, answered within `timeout_ms`. Never
  // blocks. Success means only that the request was queued; its outcome
  // arrives later as an IcmpReply carrying `seq`.
  virtual std::expected<void, SendError> send_echo(const net::IpAddr& target, std::uint16_t seq,
                                                   std::uint8_t ttl, std::uint32_t timeout_ms) = 0;

  // Sends what send_echo accepted and still holds; a probe that holds echoes
  // back to send them together sends them at the latest here or at the next
  // drain_replies.
  virtual void send_queued() {}

  // Moves every queued reply to the end of `out`, oldest first.
  virtual void drain_replies(std::vector<IcmpReply>& out) = 0;

  // The echo identifier on the wire (never 0).
  virtual std::uint16_t identifier() const = 0;
};

// Starts the worker thread of `family` ("pelmo-icmp-v4" or "pelmo-icmp-v6")
// with its ICMP socket: a datagram socket where the system allows this
// process's group to use one, else a raw socket. Its socket lives in the
// network namespace of the calling thread. After each batch of replies the
// worker wakes `wake`. Fails with the reason (what permission is missing) when
// neither socket kind can be opened, or when the thread cannot start. The
// worker ends when the probe is destroyed.
Result<std::unique_ptr<IcmpProbe>> spawn_worker(Family family, std::shared_ptr<const io::Waker> wake);

}  // namespace pelmo_core::icmp
