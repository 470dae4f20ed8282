#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelmo_test {

// A plain HTTP server on 127.0.0.1 and a free port for remote pages: it
// answers GET of the paths it was given (text/html; 404 otherwise), one
// request per connection, and records every path asked for.
class PageServer {
 public:
  // Path ("/", "/second") to page text; `port` 0 takes a free one, another
  // one a port that a server of this kind had (port() is 0 when it is taken).
  explicit PageServer(std::map<std::string, std::string> pages, int port = 0);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:{port}"
  std::string origin() const;
  // The request targets seen so far, in arrival order.
  std::vector<std::string> requests() const;

 private:
  void serve();
  void answer(int conn);

  std::map<std::string, std::string> pages_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};  // a pipe that ends the serve loop and every connection
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace pelmo_test
