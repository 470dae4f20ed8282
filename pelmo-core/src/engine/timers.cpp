#include "engine/timers.h"

#include <algorithm>

namespace pelmo_core::engine {
namespace {

constexpr std::size_t kInitialRoom = 4096;

// std::*_heap keeps the largest element first: "later" ranks lower.
bool later(const TimerEntry& a, const TimerEntry& b) {
  if (a.deadline != b.deadline) return a.deadline > b.deadline;
  return a.seq > b.seq;
}

}  // namespace

TimerHeap::TimerHeap() { heap_.reserve(kInitialRoom); }

void TimerHeap::push(TimerEntry entry) {
  entry.seq = ++next_seq_;
  heap_.push_back(entry);
  std::push_heap(heap_.begin(), heap_.end(), later);
}

TimerEntry TimerHeap::pop() {
  std::pop_heap(heap_.begin(), heap_.end(), later);
  TimerEntry entry = heap_.back();
  heap_.pop_back();
  return entry;
}

}  // namespace pelmo_core::engine
