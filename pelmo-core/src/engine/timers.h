#pragma once

#include <cstdint>
#include <deque>
#include <optional>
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

// The engine's timers: earliest deadline first, equal deadlines in push order.
// Most timers are periods and time-outs pushed a fixed delay after the timer
// that came before them, so their deadlines arrive in order: those wait in a
// first-in-first-out lane per kind and delay, and only the others in a binary
// heap. A period is pushed after its own deadline and a time-out after the
// send, so one lane for both would see them out of order.
class TimerHeap {
 public:
  TimerHeap();

  // Stamps `entry` with the next sequence number and adds it.
  void push(TimerEntry entry);
  // The same, for a timer due `delay` after something: one whose deadline is
  // not before that of the last timer pushed with the same kind and delay
  // joins their lane (the order is the same either way).
  void push_after(TimerEntry entry, Duration delay);
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  // The earliest timer; there must be one.
  const TimerEntry& top() const;
  // Removes and returns the earliest timer; there must be one.
  TimerEntry pop();
  // Removes and returns the earliest timer when it is due by `now`.
  std::optional<TimerEntry> pop_due(Instant now);

 private:
  struct Lane {
    Duration delay{};
    TimerKind kind = TimerKind::Tick;
    std::deque<TimerEntry> entries;  // deadlines in order, then push order
  };
  // Where the earliest timer waits: a lane's index, or lanes_.size() for the heap.
  std::size_t earliest() const;
  TimerEntry take(std::size_t where);

  std::vector<TimerEntry> heap_;
  std::vector<Lane> lanes_;  // at most kMostLanes; further delays use the heap
  std::size_t size_ = 0;
  std::uint64_t next_seq_ = 0;  // incremented before every push
};

}  // namespace pelmo_core::engine
