/*
 * Merges several first-in-first-out lanes with one binary heap into a single order of timers. Both
 * ways of pushing draw on one sequence counter, so an entry's rank does not depend on where it
 * waits. Removal compares the lane fronts with the heap's top and takes the earliest. Nothing here
 * locks, so calls must not overlap.
 */
#include "engine/timers.h"

#include <algorithm>

namespace pelmo_core::engine {
namespace {

constexpr std::size_t kInitialRoom = 4096;
// Distinct delays with a lane of their own; a device table rarely has more
// than a few intervals and time-outs.
constexpr std::size_t kMostLanes = 16;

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
  ++size_;
}

void TimerHeap::push_after(TimerEntry entry, Duration delay) {
  auto lane = std::find_if(lanes_.begin(), lanes_.end(),
                           [&](const Lane& l) { return l.delay == delay && l.kind == entry.kind; });
  // Lanes stay when they run empty, so the first sixteen pairs of delay and kind keep theirs.
  if (lane == lanes_.end() && lanes_.size() < kMostLanes) {
    lane = lanes_.insert(lanes_.end(), Lane{delay, entry.kind, {}});
  }
  // A later sequence number breaks a tie with the lane's last entry the right way.
  if (lane == lanes_.end() || (!lane->entries.empty() && entry.deadline < lane->entries.back().deadline)) {
    // push stamps and counts the entry itself. With a lane ending at 50, a deadline of 40 comes
    // here, while 50 joins the lane.
    push(entry);
    return;
  }
  entry.seq = ++next_seq_;
  lane->entries.push_back(entry);
  ++size_;
}

std::size_t TimerHeap::earliest() const {
  std::size_t best = lanes_.size();
  const TimerEntry* first = heap_.empty() ? nullptr : &heap_.front();
  for (std::size_t i = 0; i < lanes_.size(); ++i) {
    if (lanes_[i].entries.empty()) continue;
    const TimerEntry& front = lanes_[i].entries.front();
    // A heap top due at 10 with seq 4 loses to a lane front due at 10 with seq 2.
    if (first == nullptr || later(*first, front)) {
      first = &front;
      best = i;
    }
  }
  return best;
}

const TimerEntry& TimerHeap::top() const {
  std::size_t where = earliest();
  return where == lanes_.size() ? heap_.front() : lanes_[where].entries.front();
}

TimerEntry TimerHeap::pop() { return take(earliest()); }

std::optional<TimerEntry> TimerHeap::pop_due(Instant now) {
  if (size_ == 0) return std::nullopt;
  std::size_t where = earliest();
  const TimerEntry& first = where == lanes_.size() ? heap_.front() : lanes_[where].entries.front();
  // A deadline equal to `now` counts as due.
  if (first.deadline > now) return std::nullopt;
  return take(where);
}

TimerEntry TimerHeap::take(std::size_t where) {
  --size_;
  if (where != lanes_.size()) {
    TimerEntry entry = lanes_[where].entries.front();
    lanes_[where].entries.pop_front();
    return entry;
  }
  // Moves the earliest entry to the back, so this must precede back().
  std::pop_heap(heap_.begin(), heap_.end(), later);
  TimerEntry entry = heap_.back();
  heap_.pop_back();
  return entry;
}

}  // namespace pelmo_core::engine
