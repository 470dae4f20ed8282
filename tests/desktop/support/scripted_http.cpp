#include "scripted_http.h"

#include <cstdlib>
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
  std::size_t want = std::string::npos;
  while (in.size() < want) {
    pollfd p{fd, POLLIN, 0};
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
      want = end + 4 + length;
    }
  }
  return in;
}

}  // namespace

ScriptedHttp::ScriptedHttp(std::string answer, bool hold_open) : answer_(std::move(answer)), hold_open_(hold_open) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 8) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    std::abort();
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

ScriptedHttp::~ScriptedHttp() {
  stopping_ = true;
  thread_.join();
  ::close(listener_);
  for (int fd : held_) ::close(fd);
}

std::string ScriptedHttp::origin() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::vector<std::string> ScriptedHttp::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ScriptedHttp::serve() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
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
