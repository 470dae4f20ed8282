#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "engine/clock.h"
#include "engine/ping_state.h"
#include "engine/reply.h"
#include "icmp/probe.h"
#include "series/read.h"
#include "snmp/results.h"
#include "store/records.h"

namespace pelmo_core::engine {

// The commands the engine accepts (engine::EngineHandle::send_command).
namespace command {

// Add the device, or replace the engine's copy of it. Its `paused` flag
// already combines the device's own pause with its maps' pauses.
struct Upsert {
  store::Device device;
};
// Forget the device and delete its series.
struct Remove {
  std::uint32_t device_id = 0;
};
// Answer one tier of the device's series (at most `limit` points).
struct ReadSeries {
  std::uint32_t device_id = 0;
  std::uint8_t tier = 0;
  std::uint64_t limit = 0;
  ReplySender<std::optional<series::SeriesRead>> reply;
};
// Answer a copy of the device's last SNMP report without error.
struct SnmpDetail {
  std::uint32_t device_id = 0;
  ReplySender<std::optional<snmp::SnmpReport>> reply;
};
// Start an SNMP poll of the device at once.
struct PollNow {
  std::uint32_t device_id = 0;
};
// Give devices their place in the ping sweep: (device id, fraction of the interval).
struct SetPhases {
  std::vector<std::pair<std::uint32_t, float>> phases;
};
// Block the engine thread for the duration.
struct Sleep {
  Duration duration{};
};
// Flush every series and end the loop.
struct Stop {};

}  // namespace command

using Command = std::variant<command::Upsert, command::Remove, command::ReadSeries, command::SnmpDetail,
                             command::PollNow, command::SetPhases, command::Sleep, command::Stop>;

// The notifications the engine sends to the event pump. `at` is the wall-clock
// time at which the engine produced the event.
namespace event {

// An echo was handed to an ICMP worker (only with emit_probes).
struct ProbeSent {
  std::uint32_t device_id = 0;
  WallTime at;
};
// A ping result was applied to a device (only with emit_probes).
struct ProbeResult {
  std::uint32_t device_id = 0;
  icmp::ProbeOutcome outcome = icmp::ProbeOutcome::NoReply;
  std::optional<Duration> rtt;
  WallTime at;
};
// A device's ping state changed.
struct StateChanged {
  std::uint32_t device_id = 0;
  PingState from = PingState::Unknown;
  PingState to = PingState::Unknown;
  WallTime at;
};
// An SNMP poll finished.
struct SnmpPolled {
  std::uint32_t device_id = 0;
  std::shared_ptr<const snmp::SnmpReport> report;
  WallTime at;
};

}  // namespace event

using EngineEvent = std::variant<event::ProbeSent, event::ProbeResult, event::StateChanged, event::SnmpPolled>;

// The sending end of the event channel. A send after the receiver has gone is
// dropped.
using EventSender = std::shared_ptr<Channel<EngineEvent>>;
using CommandChannel = Channel<Command>;

}  // namespace pelmo_core::engine
