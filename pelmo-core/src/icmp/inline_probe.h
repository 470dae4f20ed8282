#pragma once

#include <memory>

#include "base/error.h"
#include "icmp/probe.h"

namespace pelmo_core::icmp {

// An echo probe of `family` without a thread of its own, driven by its
// caller's thread: send_echo holds echoes back until a batch of them is full,
// send_queued or drain_replies is called, and sends them with one system call
// (WouldBlock while a full batch waits for room in the socket); drain_replies
// sends what waits, reads what has arrived and ends unanswered echoes at
// their time-out; register_with watches the socket on the caller's poller,
// which is what wakes the caller for replies. A caller that does not register
// it takes replies whenever it drains; their round trips are measured from the
// system's receive times, so a late drain does not lengthen them. Same socket
// kinds, identifiers and failures as spawn_worker. The socket lives in the
// network namespace of the calling thread.
Result<std::unique_ptr<IcmpProbe>> open_inline_probe(Family family);

}  // namespace pelmo_core::icmp
