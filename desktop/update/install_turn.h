#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>

namespace pelmo_desktop::update {

// The right to install, held by one installation at a time in the process.
// Move-only; giving it up lets the next waiting installation go on.
class InstallTurn {
 public:
  InstallTurn() = default;
  InstallTurn(InstallTurn&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  InstallTurn& operator=(InstallTurn&& other) noexcept;
  InstallTurn(const InstallTurn&) = delete;
  InstallTurn& operator=(const InstallTurn&) = delete;
  ~InstallTurn() { release(); }

  void release();

 private:
  friend boost::asio::awaitable<InstallTurn> wait_for_install_turn();
  explicit InstallTurn(bool held) : held_(held) {}
  bool held_ = false;
};

// Waits, without holding a thread, until no other installation holds the
// turn; waiters get it in the order they asked.
boost::asio::awaitable<InstallTurn> wait_for_install_turn();

}  // namespace pelmo_desktop::update
