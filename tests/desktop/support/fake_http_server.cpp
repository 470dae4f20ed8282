/*
 * Gives every client on a loopback port the same prepared answer and records what each one sent. A
 * single thread takes connections in turn, so a slow client delays the next. With an empty answer,
 * connections are instead held open, unread and unrecorded, until the server is destroyed. The
 * mutex guards the request list shared with the test's thread.
 */
#include "fake_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace pelmo_desktop_test {
namespace {

int listen_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at zero, so the kernel picks a free one and getsockname reads it back.
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind a loopback port");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// The request's head and, by its Content-Length, its body.
std::string read_request(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    auto head_end = got.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::size_t length = 0;
      auto pos = got.find("Content-Length: ");
      if (pos == std::string::npos) pos = got.find("content-length: ");
      // Both spellings are 16 characters long, so the number starts at pos + 16. With head_end 60
      // and a length of 5, the request is complete at 69 bytes.
      if (pos != std::string::npos && pos < head_end) length = std::stoul(got.substr(pos + 16));
      if (got.size() >= head_end + 4 + length) return got;
    }
    pollfd p{fd, POLLIN, 0};
    // Ten seconds of silence end the wait, and what has arrived so far is returned.
    if (::poll(&p, 1, 10000) <= 0) return got;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

FakeHttpServer::FakeHttpServer(std::string answer) : answer_(std::move(answer)) {
  listener_ = listen_loopback(port_);
  thread_ = std::thread([this] { serve(); });
}

FakeHttpServer::~FakeHttpServer() {
  // The thread must be joined before the descriptors are closed, because serve still uses them
  // until then.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
  for (int fd : held_) ::close(fd);
}

std::vector<std::string> FakeHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::string FakeHttpServer::response(int status, const std::string& body, const std::string& type) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

void FakeHttpServer::serve() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    // The short wait lets the loop look at stopping_ again about ten times a second.
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (answer_.empty()) {
      std::lock_guard lock(mutex_);
      held_.push_back(fd);
      continue;
    }
    std::string request = read_request(fd);
    {
      // Recorded before the answer goes out, so a client that has its answer finds its request in
      // requests().
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    std::size_t done = 0;
    while (done < answer_.size()) {
      // A client that hung up gives an error here instead of a SIGPIPE that would end the test
      // process.
      ssize_t n = ::send(fd, answer_.data() + done, answer_.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
}

// Binds a free port and releases it at once, so a connection to it should be refused unless
// another program takes it meanwhile.
std::uint16_t closed_port() {
  std::uint16_t port = 0;
  ::close(listen_loopback(port));
  return port;
}

}  // namespace pelmo_desktop_test
