#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace pelmod {

// Keeps the listeners from taking the descriptors that the engine, the series
// files and the database need: a new connection is accepted only while more
// than a reserve of descriptors stays free, and while too few are, the
// connections that have waited longest for a request are closed to make room.
// One gate serves every listener of a serve; thread-safe.
class AcceptGate {
 public:
  static constexpr std::size_t kReserve = 128;

  struct State;

  // Marks a connection as waiting for its next request for as long as it lives.
  class Idle {
   public:
    Idle() = default;
    Idle(Idle&& other) noexcept;
    Idle& operator=(Idle&& other) noexcept;
    Idle(const Idle&) = delete;
    Idle& operator=(const Idle&) = delete;
    ~Idle();

   private:
    friend class AcceptGate;
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  explicit AcceptGate(std::size_t reserve = kReserve);

  // `close` ends the connection when the gate needs its descriptor. It may run
  // on any thread, also just after the Idle is gone, so it must only post to
  // the connection's strand and hold what it touches there.
  Idle idle(std::function<void()> close);

  // Returns once one more connection may be accepted: true, or false when the
  // wait was cancelled.
  boost::asio::awaitable<bool> admit();

  // Connections that wait for a request now.
  std::size_t idle_count() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace pelmod
