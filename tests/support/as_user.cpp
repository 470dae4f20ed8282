#include "as_user.h"

#include <cerrno>

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pelmo_test {
namespace {

// Only async-signal-safe calls from here on: the child of a threaded process.
bool become(uid_t uid, gid_t gid) { return ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0; }

int connect_to(const sockaddr_storage& to, socklen_t length) {
  int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool waited_well(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::optional<std::string> exchange_as_user(const pelmo_core::net::SocketAddr& to, uid_t uid, gid_t gid,
                                            const std::string& request) {
  sockaddr_storage address{};
  socklen_t length = pelmo_core::net::to_sockaddr(to, address);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  pid_t child = ::fork();
  if (child < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return std::nullopt;
  }
  if (child == 0) {
    ::close(out[0]);
    if (!become(uid, gid)) ::_exit(2);
    int fd = connect_to(address, length);
    if (fd < 0 || !write_all(fd, request.data(), request.size())) ::_exit(3);
    char chunk[4096];
    for (;;) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n == 0) break;
      if (n < 0) ::_exit(4);
      if (!write_all(out[1], chunk, static_cast<std::size_t>(n))) ::_exit(5);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string answer;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (!waited_well(child)) return std::nullopt;
  return answer;
}

ConnectionAsUser::ConnectionAsUser(const pelmo_core::net::SocketAddr& to, uid_t uid, gid_t gid) {
  sockaddr_storage address{};
  socklen_t length = pelmo_core::net::to_sockaddr(to, address);
  int ready[2];
  int release[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return;
  if (::pipe2(release, O_CLOEXEC) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return;
  }
  child_ = ::fork();
  if (child_ == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    if (!become(uid, gid)) ::_exit(2);
    int fd = connect_to(address, length);
    char byte = fd >= 0 ? '1' : '0';
    if (::write(ready[1], &byte, 1) != 1) ::_exit(3);
    // Holds the connection until the parent closes its end (or goes).
    while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  release_ = release[1];
  char byte = '0';
  if (child_ > 0) connected_ = ::read(ready[0], &byte, 1) == 1 && byte == '1';
  ::close(ready[0]);
}

ConnectionAsUser::~ConnectionAsUser() {
  if (release_ >= 0) ::close(release_);
  if (child_ > 0) waited_well(child_);
}

}  // namespace pelmo_test
