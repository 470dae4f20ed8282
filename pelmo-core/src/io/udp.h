#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/error.h"
#include "base/fd.h"
#include "base/ip.h"

namespace pelmo_core::io {

// A non-blocking UDP socket.
class UdpSocket {
 public:
  // A socket of `local`'s family bound to `local` (port 0: any free port).
  // IPv6 sockets take IPv6 only.
  static Result<UdpSocket> bind(const net::SocketAddr& local);

  UdpSocket(UdpSocket&& other) noexcept = default;
  UdpSocket& operator=(UdpSocket&& other) noexcept = default;

  // Sends one datagram; fails with the system's reason (a full buffer included).
  Result<void> send_to(std::span<const std::uint8_t> datagram, const net::SocketAddr& to) const;

  struct Received {
    std::size_t length = 0;  // bytes stored at the start of the buffer
    net::SocketAddr from;
  };
  // Receives one datagram into `buffer` (a longer one is cut to its size).
  // None when nothing is waiting; an error for any other failure.
  Result<std::optional<Received>> receive(std::span<std::uint8_t> buffer) const;

  // The address the socket is bound to.
  Result<net::SocketAddr> local_address() const;

  int fd() const { return fd_.get(); }

 private:
  explicit UdpSocket(int fd) : fd_(fd) {}

  Fd fd_;
};

}  // namespace pelmo_core::io
