#pragma once

#include <cstdint>
#include <string>

#include "base/ip.h"

namespace pelmo_test {

// A blocking TCP client socket on loopback, for tests that act as a raw peer.
// Reads and writes give up after 30 seconds so that a fault cannot hang a test.
class RawClient {
 public:
  explicit RawClient(const pelmo_core::net::SocketAddr& to);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  // The client's own address, as the server sees it.
  pelmo_core::net::SocketAddr local() const;
  bool send(const std::string& data);
  void shutdown_send();
  // Everything until the peer closes (or 30 seconds pass).
  std::string read_all();
  void close();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace pelmo_test
