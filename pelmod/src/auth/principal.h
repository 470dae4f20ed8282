#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "auth/role.h"
#include "base/ip.h"

namespace pelmod::auth {

// How a caller was admitted.
struct Via {
  // The caller of the loopback-only engine.
  struct Local {
    bool operator==(const Local&) const = default;
  };
  // A session token; `id` is sessions.id.
  struct Session {
    std::int64_t id = 0;
    bool operator==(const Session&) const = default;
  };
  // An API token; `id` is api_tokens.id.
  struct Token {
    std::int64_t id = 0;
    bool operator==(const Token&) const = default;
  };
  // The host key of the command line on this computer.
  struct Host {
    bool operator==(const Host&) const = default;
  };

  std::variant<Local, Session, Token, Host> kind;

  bool operator==(const Via&) const = default;

  // "local", "session", "token" or "host", as the API names it.
  std::string_view json_name() const;
};

// The admitted caller of one request.
struct Principal {
  Via via;
  // "local" for the loopback-only caller, "host" for the host-key caller.
  std::string username;
  // Absent for the loopback-only and the host-key caller.
  std::optional<std::uint32_t> user_id;
  Role role = Role::Viewer;
  // The TCP peer of the request's connection, without the port; never a header.
  pelmo_core::net::IpAddr ip;

  bool operator==(const Principal&) const = default;

  // The caller of the engine that answers only on this computer: an administrator.
  static Principal local(const pelmo_core::net::IpAddr& ip);

  // The command line that presented the host key: none unless `matched`.
  static std::optional<Principal> host(bool matched, const pelmo_core::net::SocketAddr& peer);
};

}  // namespace pelmod::auth
