#pragma once

// Runs poll jobs of an snmp::poll::Poller over a real UDP socket without the
// engine: sends what the poller asks, waits for answers with poll(2), and
// hands it the datagrams and the time-outs.

#include <cstdint>
#include <functional>

#include "settings/settings.h"
#include "base/ip.h"
#include "snmp/poll.h"

namespace pelmo_test {

struct DrivenPoll {
  pelmo_core::snmp::SnmpReport report;
  std::uint32_t datagrams = 0;  // sent, retransmissions included
};

class PollDriver {
 public:
  // A socket on 127.0.0.1 or [::1] with a free port.
  explicit PollDriver(bool v6 = false);
  ~PollDriver();
  PollDriver(const PollDriver&) = delete;
  PollDriver& operator=(const PollDriver&) = delete;

  pelmo_core::net::SocketAddr local() const { return local_; }

  // Runs one job to its end. `after_send` runs after every datagram sent
  // (an in-process agent answers there).
  DrivenPoll run(pelmo_core::snmp::poll::Poller& poller, std::uint32_t device_id,
                 const pelmo_core::net::SocketAddr& target, const pelmo_core::settings::SnmpSettings& settings,
                 const std::function<void()>& after_send = {});

 private:
  void send(const pelmo_core::snmp::poll::SnmpRequest& request);

  int fd_ = -1;
  pelmo_core::net::SocketAddr local_;
};

}  // namespace pelmo_test
