#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelmo_test {

// A loopback HTTP server that answers every request with the same raw bytes
// and records what it was sent, for clients that must cope with answers no
// daemon gives. With `hold_open` it keeps the connection open after the bytes
// (a server that stalls); otherwise it closes it. It listens on `address` at
// `port` (0: one the system chooses).
class ScriptedHttp {
 public:
  explicit ScriptedHttp(std::string answer, bool hold_open = false, const std::string& address = "127.0.0.1",
                        std::uint16_t port = 0);
  ~ScriptedHttp();
  ScriptedHttp(const ScriptedHttp&) = delete;
  ScriptedHttp& operator=(const ScriptedHttp&) = delete;

  // False when the address could not be bound; error() then says why, in the system's words.
  bool listening() const { return listener_ >= 0; }
  const std::string& error() const { return error_; }
  std::uint16_t port() const { return port_; }
  std::string origin() const;  // "http://{address}:{port}"
  // The requests received so far, head and body, as sent.
  std::vector<std::string> requests() const;

 private:
  void serve();

  std::string answer_;
  bool hold_open_;
  std::string address_;
  std::string error_;  // why the address could not be bound
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<int> held_;
  std::thread thread_;
};

}  // namespace pelmo_test
