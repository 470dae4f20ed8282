/*
 * Serves a fixed map of paths to HTML on loopback, with one thread accepting and one more for each
 * connection. Every wait for input also watches the wake pipe, whose byte is never read, so a
 * single write stays visible to all threads and ends them together. The destructor depends on that
 * order: write, join, and only then close the descriptors the threads were using.
 */
#include "page_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include <fmt/format.h>

namespace pelmo_test {

PageServer::PageServer(std::map<std::string, std::string> pages, int port) : pages_(std::move(pages)) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free one; getsockname below then reads back which it was.
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t len = sizeof addr;
  // Lets a fixed port be bound again while connections of an earlier server on it are still in
  // TIME_WAIT.
  const int reuse = 1;
  if (listener_ < 0 || setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener_, 16) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      pipe2(wake_, O_CLOEXEC) != 0)
    return;
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

PageServer::~PageServer() {
  // There is no thread to stop when the constructor gave up early.
  if (thread_.joinable()) {
    char b = 0;
    (void)!write(wake_[1], &b, 1);
    thread_.join();
  }
  for (int fd : {listener_, wake_[0], wake_[1]})
    if (fd >= 0) close(fd);
}

std::string PageServer::origin() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::vector<std::string> PageServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void PageServer::serve() {
  std::vector<std::thread> connections;
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    // Checked before accepting, so a pending connection does not delay the stop.
    if (fds[1].revents) break;
    int conn = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    // Browsers open connections ahead of use: each is served on its own,
    // so an idle one holds up nothing.
    connections.emplace_back([this, conn] {
      answer(conn);
      close(conn);
    });
  }
  // The connection threads use this object, so they must end before serve does and the destructor
  // goes on.
  for (std::thread& t : connections) t.join();
}

void PageServer::answer(int conn) {
  std::string head;
  char buf[4096];
  // Reads up to the blank line that ends the head, however the bytes are split across reads. The
  // size limit stops a head that never ends; a request body is not waited for.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    pollfd fds[2] = {{conn, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) <= 0 || fds[1].revents) return;
    ssize_t n = read(conn, buf, sizeof buf);
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  std::string target;
  // Takes what stands between the first two spaces: "GET /a?x=1 HTTP/1.1" gives "/a?x=1", which is
  // recorded whole, while the page is looked up as "/a".
  if (std::size_t sp = head.find(' '); sp != std::string::npos)
    target = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
  {
    // Several connection threads may record at once, while a test reads the list through
    // requests().
    std::lock_guard lock(mutex_);
    requests_.push_back(target);
  }
  std::string path = target.substr(0, target.find('?'));
  auto it = pages_.find(path);
  std::string body = it == pages_.end() ? std::string("not found") : it->second;
  std::string reply = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      it == pages_.end() ? "404 Not Found" : "200 OK", body.size(), body);
  std::size_t sent = 0;
  while (sent < reply.size()) {
    // One send may take only part of the reply, hence the loop. MSG_NOSIGNAL makes a client that
    // has gone an error here instead of a SIGPIPE that would end the test program.
    ssize_t n = send(conn, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace pelmo_test
