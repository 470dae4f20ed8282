#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <sys/types.h>

#include "base/ip.h"

namespace pelmo_test {

// The user tests act as when they need another one than root.
inline constexpr uid_t kNobody = 65534;
inline constexpr gid_t kNogroup = 65534;

// Why this process cannot act as kNobody, or none when it can: what the
// system answered a child that became that user, and a folder given to that
// user. Asked once a process; with a `program`, also (each time) why that
// user may not run it, such as a checkout folder it cannot enter. Tests that
// act as or give files to another user skip with this reason.
std::optional<std::string> other_user_unavailable(const std::filesystem::path& program = {});

// Sends `request` over a new TCP connection to `to` from a child process that
// first became user `uid` (group `gid`, no supplementary groups), and gives
// everything the server sent until it closed the connection (30 s at most).
// Needs root; nothing when the child could not change user or connect.
std::optional<std::string> exchange_as_user(const pelmo_core::net::SocketAddr& to, uid_t uid, gid_t gid,
                                            const std::string& request);

// A connection to `to` from a child process acting as user `uid`, held open
// until this object goes (the child then ends). Needs root; `connected()`
// says whether the child got its connection.
class ConnectionAsUser {
 public:
  ConnectionAsUser(const pelmo_core::net::SocketAddr& to, uid_t uid, gid_t gid);
  ~ConnectionAsUser();
  ConnectionAsUser(const ConnectionAsUser&) = delete;
  ConnectionAsUser& operator=(const ConnectionAsUser&) = delete;

  bool connected() const { return connected_; }

 private:
  pid_t child_ = -1;
  int release_ = -1;  // closing it lets the child end
  bool connected_ = false;
};

// Idle connections to `to`, `count` of them, from one child process acting
// as user `uid`, held open until this object goes. Needs root; `connected()`
// says how many the child got.
class ConnectionsAsUser {
 public:
  ConnectionsAsUser(const pelmo_core::net::SocketAddr& to, uid_t uid, gid_t gid, int count);
  ~ConnectionsAsUser();
  ConnectionsAsUser(const ConnectionsAsUser&) = delete;
  ConnectionsAsUser& operator=(const ConnectionsAsUser&) = delete;

  int connected() const { return connected_; }

 private:
  pid_t child_ = -1;
  int release_ = -1;  // closing it lets the child end
  int connected_ = 0;
};

// A listener on `at` of a child process acting as user `uid`, open until this
// object goes. Needs root; `listening()` says whether the child got the port.
class ListenerAsUser {
 public:
  ListenerAsUser(const pelmo_core::net::SocketAddr& at, uid_t uid, gid_t gid);
  ~ListenerAsUser();
  ListenerAsUser(const ListenerAsUser&) = delete;
  ListenerAsUser& operator=(const ListenerAsUser&) = delete;

  bool listening() const { return listening_; }

 private:
  pid_t child_ = -1;
  int release_ = -1;  // closing it lets the child end
  bool listening_ = false;
};

}  // namespace pelmo_test
