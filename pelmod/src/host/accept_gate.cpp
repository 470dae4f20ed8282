#include "host/accept_gate.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "host/await.h"
#include "host/descriptors.h"

namespace pelmod {
namespace {

using Clock = std::chrono::steady_clock;

// A count of free descriptors is trusted this long; closed connections only add to it.
constexpr Clock::duration kCountAge = std::chrono::milliseconds(100);
constexpr auto kRetry = std::chrono::milliseconds(10);
// Closed beyond the shortfall on each round, so that a few accepts follow.
constexpr std::size_t kShedExtra = 16;

}  // namespace

struct AcceptGate::State {
  explicit State(std::size_t r) : reserve(r) {}

  const std::size_t reserve;
  mutable std::mutex mutex;
  std::map<std::uint64_t, std::function<void()>> idle;  // by id, which rises with the wait's start
  std::uint64_t next_id = 1;
  std::size_t budget = 0;  // accepts allowed before the next count
  Clock::time_point counted_at{};

  // One accept's share of the free descriptors, or how many are missing for it.
  std::size_t take() {
    auto now = Clock::now();
    if (budget > 0 && now - counted_at < kCountAge) {
      --budget;
      return 0;
    }
    std::size_t free = free_descriptors();
    counted_at = now;
    budget = free > reserve ? free - reserve : 0;
    if (budget > 0) {
      --budget;
      return 0;
    }
    return reserve + 1 - free;
  }
};

AcceptGate::Idle::Idle(Idle&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

AcceptGate::Idle& AcceptGate::Idle::operator=(Idle&& other) noexcept {
  if (this != &other) {
    Idle dropped(std::move(*this));
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

AcceptGate::Idle::~Idle() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->idle.erase(id_);
}

AcceptGate::AcceptGate(std::size_t reserve) : state_(std::make_shared<State>(reserve)) {}

AcceptGate::Idle AcceptGate::idle(std::function<void()> close) {
  Idle ticket;
  ticket.state_ = state_;
  std::lock_guard lock(state_->mutex);
  ticket.id_ = state_->next_id++;
  state_->idle.emplace(ticket.id_, std::move(close));
  return ticket;
}

boost::asio::awaitable<bool> AcceptGate::admit() {
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
  for (;;) {
    std::vector<std::function<void()>> shed;
    {
      std::lock_guard lock(state_->mutex);
      std::size_t missing = state_->take();
      if (missing == 0) co_return true;
      for (std::size_t i = 0; i < missing + kShedExtra && !state_->idle.empty(); ++i) {
        shed.push_back(std::move(state_->idle.begin()->second));
        state_->idle.erase(state_->idle.begin());
      }
    }
    for (auto& close : shed) close();
    pause.expires_after(kRetry);
    auto [ec] = co_await pause.async_wait(kAwait);
    if (ec) co_return false;
  }
}

std::size_t AcceptGate::idle_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle.size();
}

}  // namespace pelmod
