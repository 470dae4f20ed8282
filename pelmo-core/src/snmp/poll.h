#pragma once

// The SNMP poller: one job per device reads the system group with one
// GetRequest, then walks ifTable and ifXTable (GetBulk for v2c, GetNext for
// v1), retransmitting unanswered requests, and ends with one report. It does
// no I/O: it answers the datagrams to send and takes the datagrams and
// time-outs the caller sees. Single-threaded.

#include <bitset>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "settings/settings.h"
#include "base/error.h"
#include "base/ip.h"
#include "snmp/ber.h"
#include "snmp/messages.h"
#include "snmp/results.h"

namespace pelmo_core::snmp::poll {

// One datagram to send, and how long to wait for its answer.
struct SnmpRequest {
  ber::Bytes datagram;
  std::chrono::milliseconds timeout{0};
  net::SocketAddr target;
  std::uint32_t request_id = 0;
};

// Nothing to do, a datagram to send, or a finished poll.
using PollOutcome = std::variant<std::monostate, SnmpRequest, SnmpReport>;

// The most requests one job builds; an agent that keeps a walk going longer
// ends the poll with an error.
inline constexpr std::uint32_t kMaxRequestsPerJob = 10000;
// The shortest wait for an answer, whatever the settings say.
inline constexpr std::chrono::milliseconds kMinTimeout{100};

class Poller {
 public:
  // A poller whose request ids continue after a random one.
  static Result<Poller> create();
  // A poller whose first request id follows `last_request_id`.
  explicit Poller(std::uint32_t last_request_id);

  // Starts a job for the device and answers its first request; none when
  // the device already has a job. `settings` are copied: a running job keeps them.
  std::optional<SnmpRequest> start_job(std::uint32_t device_id, const net::SocketAddr& target,
                                       const settings::SnmpSettings& settings, Instant now);

  // A datagram that arrived from `source`. Only a response from the job's
  // target address (from any port), with the id of the request in flight, counts.
  PollOutcome on_datagram(ber::ByteView datagram, const net::SocketAddr& source, Instant now);

  // The wait for `request_id` is over: a retransmission, the end of the job,
  // or nothing when the request was answered or its job is gone.
  PollOutcome on_timeout(std::uint32_t request_id, Instant now);

  // Drops the device's job and its request in flight, without a report.
  void cancel_job(std::uint32_t device_id);

  bool has_job(std::uint32_t device_id) const { return jobs_.contains(device_id); }
  std::size_t pending_requests() const { return pending_.size(); }

 private:
  struct TableWalk {
    bool extended = false;            // false: ifTable, true: ifXTable
    std::vector<ber::Oid> cursors;    // per column: the last OID taken, first the column's own
    std::vector<bool> done;           // per column
  };

  struct PollJob {
    std::uint32_t device_id = 0;
    settings::SnmpSettings settings;
    net::SocketAddr target;
    Instant started;
    SnmpReport report;                                // values gathered so far
    std::map<std::uint32_t, SnmpInterface> rows;      // by ifIndex
    std::bitset<kSystemFieldCount> system_asked;      // scalars still asked for
    std::optional<TableWalk> walk;                    // none while reading the system group
    std::optional<std::uint32_t> outstanding;         // request in flight
  };

  struct PendingRequest {
    ber::Bytes datagram;  // kept for retransmission
    std::uint32_t device_id = 0;
    std::uint8_t tries_left = 0;
  };

  using JobIt = std::unordered_map<std::uint32_t, PollJob>::iterator;

  static TableWalk table_columns(bool extended);
  static std::string_view phase(const PollJob& job);

  std::uint32_t next_request_id();
  SnmpRequest next_request(PollJob& job);
  // After an answer: the next table, the next request or the end of the job.
  PollOutcome advance(JobIt job, Instant now);
  SnmpReport finish_job(JobIt job, Instant now, std::optional<std::string> error);
  void take_system_group(PollJob& job, const ber::SnmpMessage& response);
  void take_no_such_name(PollJob& job, std::int32_t error_index);
  void take_columns(PollJob& job, const ber::SnmpMessage& response);

  std::unordered_map<std::uint32_t, PollJob> jobs_;              // by device id
  std::unordered_map<std::uint32_t, PendingRequest> pending_;    // by request id, one per job at most
  ber::Bytes out_;                                               // encode buffer, reused
  std::uint32_t last_request_id_ = 0;
};

}  // namespace pelmo_core::snmp::poll
