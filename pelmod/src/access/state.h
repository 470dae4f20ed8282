#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "access/launch_ticket.h"
#include "auth/sign_in_limiter.h"
#include "auth/touch_throttle.h"
#include "guarded.h"
#include "vault/vault.h"

namespace pelmod::access {

// The access subsystem's shared state, built once by the daemon start and
// shared by every request. The four fixed fields never change and are read
// without a lock; each table changes only while its own mutex is held, and no
// two of these mutexes are held together. Nothing of it is stored: a restart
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

  pelmo_core::Guarded<auth::SignInLimiter> limiter;
  pelmo_core::Guarded<auth::TouchThrottle> touched;
  // Keyed by the ticket's digest text.
  pelmo_core::Guarded<std::unordered_map<std::string, LaunchTicket>> tickets;
};

}  // namespace pelmod::access
