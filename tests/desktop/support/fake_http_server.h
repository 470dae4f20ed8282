#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelmo_desktop_test {

// A loopback HTTP server made by a test: every connection gets `answer` (a
// whole HTTP response, sent as it is) once its request has arrived, or, with
// an empty answer, is held open without a word until the server goes away.
// It records the requests it read.
class FakeHttpServer {
 public:
  explicit FakeHttpServer(std::string answer);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The requests read so far (head and body), oldest first.
  std::vector<std::string> requests() const;

  // A response with `status`, a JSON or other `body` and its content type.
  static std::string response(int status, const std::string& body,
                              const std::string& type = "application/json");

 private:
  void serve();

  std::string answer_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<int> held_;
  std::thread thread_;
};

// A loopback port on which nothing listens (bound once, then closed).
std::uint16_t closed_port();

}  // namespace pelmo_desktop_test
