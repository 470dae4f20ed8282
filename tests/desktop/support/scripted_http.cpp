/*
 * Serves one connection at a time on a thread of its own. The constructor binds and listens;
 * serve() then accepts, reads one request, records it and only afterwards writes the fixed answer,
 * so a client that has its answer finds its request in requests(). The mutex guards the recorded
 * requests; the held sockets belong to the thread until the destructor has joined it.
 */
#include "scripted_http.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace pelmo_test {

namespace {

// The whole request: its head, and as many body bytes as its Content-Length says.
std::string read_request(int fd) {
  std::string in;
  char buf[4096];
  // The largest size_t stands for "head not complete yet" and keeps the loop reading.
  std::size_t want = std::string::npos;
  while (in.size() < want) {
    pollfd p{fd, POLLIN, 0};
    // Five seconds without a byte end the reading, and what came so far counts as the request.
    if (::poll(&p, 1, 5000) <= 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
    const auto end = in.find("\r\n\r\n");
    if (end != std::string::npos && want == std::string::npos) {
      std::size_t length = 0;
      for (std::string_view name : {"Content-Length: ", "content-length: "}) {
        if (auto at = in.find(name); at != std::string::npos && at < end)
          length = std::strtoul(in.c_str() + at + name.size(), nullptr, 10);
      }
      // 100 bytes before the blank line and a Content-Length of 5 give 100 + 4 + 5 = 109 bytes to
      // wait for. Without that header the request ends with its head.
      want = end + 4 + length;
    }
  }
  return in;
}

}  // namespace

ScriptedHttp::ScriptedHttp(std::string answer, bool hold_open, const std::string& address, std::uint16_t port)
    : answer_(std::move(answer)), hold_open_(hold_open), address_(address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  socklen_t len = sizeof addr;
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    error_ = address + " is not an IPv4 address";
  } else if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0 ||
             ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    error_ = fmt::format("listen on {}:{}: {}", address, port, std::strerror(errno));
  }
  // listener_ is still -1 here, so the destructor would not close this socket.
  if (!error_.empty()) {
    ::close(fd);
    return;
  }
  listener_ = fd;
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

ScriptedHttp::~ScriptedHttp() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
  for (int fd : held_) ::close(fd);
}

std::string ScriptedHttp::origin() const { return fmt::format("http://{}:{}", address_, port_); }

std::vector<std::string> ScriptedHttp::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ScriptedHttp::serve() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    // The short wait lets an idle loop notice stopping_ within about 50 ms.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string request = read_request(fd);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
    }
    (void)!::write(fd, answer_.data(), answer_.size());
    if (hold_open_) {
      held_.push_back(fd);
    } else {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }
}

}  // namespace pelmo_test
