/*
 * Does socket work as another user by forking a child that changes its identity, while the test
 * process keeps its own. One-shot children write their answer to a pipe and exit. Held children
 * report one integer, then block on a second pipe until the owning object closes its end. The
 * parent waits for its child in both cases, so none is left as a zombie. Fork copies only the
 * calling thread, and another one may have held a lock, which is why the child must not allocate.
 */
#include "as_user.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "temp_dir.h"

namespace pelmo_test {
namespace {

// Only async-signal-safe calls from here on: the child of a threaded process.

// The call that the system refused (errno tells why), or none once the process is `uid`.
const char* become(uid_t uid, gid_t gid) {
  // The uid goes last: changing the groups needs the privilege that setuid gives up.
  if (::setgroups(0, nullptr) != 0) return "setgroups";
  if (::setgid(gid) != 0) return "setgid";
  if (::setuid(uid) != 0) return "setuid";
  return nullptr;
}

int connect_to(const sockaddr_storage& to, socklen_t length) {
  int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The limit holds for each blocking call, not for the whole exchange; on Linux the send timeout
  // also bounds connect.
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
    // MSG_NOSIGNAL turns a closed peer into an error instead of a deadly SIGPIPE. A pipe refuses
    // send with ENOTSOCK, so the same loop serves pipes through write.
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

// Waits until the parent closes its end of `release` (or goes).
void hold_until_released(int release) {
  char byte = 0;
  // Nothing is written to this pipe, so read blocks until end of file, which comes once no process
  // holds the write end.
  while (::read(release, &byte, 1) < 0 && errno == EINTR) {
  }
}

// A child that may open at least `files` descriptors, becomes `uid`, sends the parent
// what `work` gives (async-signal-safe calls only), and holds until released.
struct Held {
  pid_t child = -1;
  int release = -1;  // the parent's end; closing it lets the child end
  int answer = 0;
};

template <class Work>
Held hold_as_user(uid_t uid, gid_t gid, rlim_t files, Work work) {
  Held held;
  // `ready` carries the answer from child to parent; `release` carries nothing but its end of
  // file, from parent to child.
  int ready[2];
  int release[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return held;
  if (::pipe2(release, O_CLOEXEC) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return held;
  }
  held.child = ::fork();
  if (held.child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Limits are only ever raised, so `files` of 0 leaves them alone. This comes before the change
    // of user because raising the hard limit needs privilege.
    if (limit.rlim_cur < files) limit.rlim_cur = files;
    if (limit.rlim_max < files) limit.rlim_max = files;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 || become(uid, gid) != nullptr) ::_exit(2);
    int answer = work();
    if (::write(ready[1], &answer, sizeof answer) != static_cast<ssize_t>(sizeof answer)) ::_exit(3);
    hold_until_released(release[0]);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  held.release = release[1];
  // A child that exits early closes the pipe without an answer; the short read then counts as 0,
  // which callers take as nothing opened. After a failed fork there is nobody to read from.
  if (held.child > 0 && ::read(ready[0], &held.answer, sizeof held.answer) != static_cast<ssize_t>(sizeof held.answer)) {
    held.answer = 0;
  }
  ::close(ready[0]);
  return held;
}

void let_go(pid_t child, int release) {
  // Closing must come before waiting: the child ends only after its release, so the other order
  // would block forever.
  if (release >= 0) ::close(release);
  if (child > 0) waited_well(child);
}

// What the system refused to a child that tried to become `uid` and, with a
// `program`, to see whether it may run it: the call and its errno.
struct Refusal {
  const char* call = nullptr;  // a literal of this program, at the same address in the child
  int error = 0;
};

std::optional<Refusal> refusal_as(uid_t uid, gid_t gid, const char* program) {
  int answer[2];
  if (::pipe2(answer, O_CLOEXEC) != 0) return Refusal{"pipe2", errno};
  pid_t child = ::fork();
  if (child < 0) {
    Refusal failed{"fork", errno};
    ::close(answer[0]);
    ::close(answer[1]);
    return failed;
  }
  if (child == 0) {
    ::close(answer[0]);
    Refusal got{become(uid, gid), 0};
    // access checks with the real user id, which setuid has changed too when root calls it, so
    // this asks for the new user and not for root.
    if (got.call == nullptr && program != nullptr && ::access(program, X_OK) != 0) got.call = "access";
    // errno still belongs to the refused call, as no other system call has run since.
    if (got.call != nullptr) got.error = errno;
    ::_exit(write_all(answer[1], reinterpret_cast<const char*>(&got), sizeof got) ? 0 : 3);
  }
  ::close(answer[1]);
  Refusal got;
  ssize_t n;
  while ((n = ::read(answer[0], &got, sizeof got)) < 0 && errno == EINTR) {
  }
  ::close(answer[0]);
  // A child that died or sent only part of its answer is reported as a refusal with EIO, so it
  // cannot pass for permission granted.
  if (!waited_well(child) || n != static_cast<ssize_t>(sizeof got)) return Refusal{"the child's answer", EIO};
  if (got.call == nullptr) return std::nullopt;
  return got;
}

std::string user_name(uid_t uid) { return "user " + std::to_string(uid); }

std::optional<std::string> ask_for_other_user() {
  if (auto refused = refusal_as(kNobody, kNogroup, nullptr)) {
    return "this process may not act as " + user_name(kNobody) + ": " + refused->call + ": " +
           std::strerror(refused->error) + (is_root() ? "" : " (acting as another user needs root)");
  }
  // Becoming a user and giving files away are separate permissions, so both are tried.
  TempDir given;
  if (::chown(given.path().c_str(), kNobody, kNogroup) != 0) {
    return "this process may not give a folder to " + user_name(kNobody) + ": chown: " + std::strerror(errno);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> other_user_unavailable(const std::filesystem::path& program) {
  // The static keeps the general answer for the life of the process; the check of `program` below
  // depends on its path and is made anew at each call.
  static const std::optional<std::string> answer = ask_for_other_user();
  if (answer || program.empty()) return answer;
  if (auto refused = refusal_as(kNobody, kNogroup, program.c_str())) {
    return user_name(kNobody) + " may not run " + program.string() + ": " + refused->call + ": " +
           std::strerror(refused->error);
  }
  return std::nullopt;
}

std::optional<std::string> exchange_as_user(const pelmo_core::net::SocketAddr& to, uid_t uid, gid_t gid,
                                            const std::string& request) {
  // The address is converted before the fork, so the child finds it ready in its copy of the
  // memory.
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
    if (become(uid, gid) != nullptr) ::_exit(2);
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
  // The pipe is emptied before the wait: a child with a long answer would block on a full pipe and
  // never exit. End of file comes only because the parent has closed its own write end above.
  for (;;) {
    ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // The exit status decides, so text received before a timeout or error in the child is dropped
  // and not given as a whole answer.
  if (!waited_well(child)) return std::nullopt;
  return answer;
}

ConnectionAsUser::ConnectionAsUser(const pelmo_core::net::SocketAddr& to, uid_t uid, gid_t gid) {
  sockaddr_storage address{};
  socklen_t length = pelmo_core::net::to_sockaddr(to, address);
  // The child never closes the descriptor, so the connection lives as long as the child does.
  Held held = hold_as_user(uid, gid, 0, [&] { return connect_to(address, length) >= 0 ? 1 : 0; });
  child_ = held.child;
  release_ = held.release;
  connected_ = held.answer == 1;
}

ConnectionAsUser::~ConnectionAsUser() { let_go(child_, release_); }

ConnectionsAsUser::ConnectionsAsUser(const pelmo_core::net::SocketAddr& to, uid_t uid, gid_t gid, int count) {
  sockaddr_storage address{};
  socklen_t length = pelmo_core::net::to_sockaddr(to, address);
  // Room beside the descriptors the child has from this process.
  constexpr rlim_t kInherited = 4096;
  // For a count of 100 the child asks for 4196 descriptors. A failed connection is skipped and the
  // loop goes on, so the answer may be less than `count`.
  Held held = hold_as_user(uid, gid, static_cast<rlim_t>(count) + kInherited, [&] {
    int got = 0;
    for (int i = 0; i < count; ++i) {
      if (connect_to(address, length) >= 0) ++got;
    }
    return got;
  });
  child_ = held.child;
  release_ = held.release;
  connected_ = held.answer;
}

ConnectionsAsUser::~ConnectionsAsUser() { let_go(child_, release_); }

ListenerAsUser::ListenerAsUser(const pelmo_core::net::SocketAddr& at, uid_t uid, gid_t gid) {
  sockaddr_storage address{};
  socklen_t length = pelmo_core::net::to_sockaddr(at, address);
  Held held = hold_as_user(uid, gid, 64, [&] {
    int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    return fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 && ::listen(fd, 8) == 0
               ? 1
               : 0;
  });
  child_ = held.child;
  release_ = held.release;
  listening_ = held.answer == 1;
}

ListenerAsUser::~ListenerAsUser() { let_go(child_, release_); }

}  // namespace pelmo_test
