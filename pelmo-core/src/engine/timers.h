#pragma once

#include <cstdint>
#include <vector>

#include "engine/clock.h"

namespace pelmo_core::engine {

// What firing a timer does.
enum class TimerKind : std::uint8_t {
  PingDue = 0,             // a device's ping period came round
  SendRetry = 1,           // retry an echo the worker could not take
  PingTimeout = 2,         // an echo's time is up
  SnmpDue = 3,             // a device's SNMP poll came round
  SnmpRequestTimeout = 4,  // an SNMP request's time is up
  Tick = 5,                // publish the status snapshot
};

// One timer. Timers are never cancelled: one that no longer applies is
// recognised when it fires (device gone, generation changed, slot reused).
struct TimerEntry {
  Instant deadline;
  std::uint64_t seq = 0;  // push order; breaks ties between equal deadlines
  TimerKind kind = TimerKind::Tick;
  std::uint8_t attempt = 0;      // SendRetry: the retry number
  std::uint16_t slot = 0;        // PingTimeout: the echo's sequence number
  std::uint32_t key = 0;         // device id; PingTimeout: the slot's use count; SnmpRequestTimeout: the request id
  std::uint32_t generation = 0;  // PingDue, SendRetry, SnmpDue: the device's generation when pushed
};

// A binary min-heap of timers: earliest deadline first, equal deadlines in
// push order.
class TimerHeap {
 public:
  TimerHeap();

  // Stamps `entry` with the next sequence number and adds it.
  void push(TimerEntry entry);
  bool empty() const { return heap_.empty(); }
  std::size_t size() const { return heap_.size(); }
  // The earliest timer; the heap must not be empty.
  const TimerEntry& top() const { return heap_.front(); }
  // Removes and returns the earliest timer; the heap must not be empty.
  TimerEntry pop();

 private:
  std::vector<TimerEntry> heap_;
  std::uint64_t next_seq_ = 0;  // incremented before every push
};

}  // namespace pelmo_core::engine
