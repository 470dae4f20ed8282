#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "state/launch_ticket.h"
#include "auth/sign_in_limiter.h"
#include "auth/record_throttle.h"
#include "auth/touch_throttle.h"
#include "base/locked.h"
#include "vault/vault.h"

namespace pelmod::access {

// The access subsystem's shared state, built once by the daemon start and
// shared by every request. The four fixed fields never change and are read
// without a lock; each table changes only while its own mutex is held, and no
// two of these mutexes are held together. A table whose holder failed is
// refused to later lockers (poisoned), like every lock of the daemon. Nothing of it is stored: a restart
// empties the tables.
class AccessState {
  struct Key {
    explicit Key() = default;
  };

 public:
  // `vault` is the opened vault or none; `vault_problem` says why it is
  // closed; `host_key` is the host key text. The tables start empty.
  static std::shared_ptr<AccessState> create(bool accounts_required,
                                             std::optional<vault::Vault> vault,
                                             std::optional<std::string> vault_problem,
                                             std::string host_key);

  AccessState(Key, bool accounts_required, std::optional<vault::Vault> vault,
              std::optional<std::string> vault_problem, std::string host_key);

  const bool accounts_required;
  const std::optional<vault::Vault> vault;
  const std::optional<std::string> vault_problem;
  const std::string host_key;

  pelmo_core::Locked<auth::SignInLimiter> limiter;
  pelmo_core::Locked<auth::TouchThrottle> touched;
  // Keyed by the refused principal ("{user id or -} {user name}").
  pelmo_core::Locked<auth::RecordThrottle> denials;
  // Keyed by the ticket's digest text.
  pelmo_core::Locked<std::unordered_map<std::string, LaunchTicket>> tickets;
};

}  // namespace pelmod::access
