/*
 * Builds the access state that the requests share. The constructor is public because
 * std::make_shared must reach it, but it asks for the private Key, so outside code has to go
 * through create.
 */
#include "state/access_state.h"

namespace pelmod::access {

// Inside each initializer the bare name means the parameter, so std::move empties the argument and
// not the field.
AccessState::AccessState(Key, bool accounts_required, std::optional<vault::Vault> vault,
                         std::optional<std::string> vault_problem, std::string host_key)
    : accounts_required(accounts_required),
      vault(std::move(vault)),
      vault_problem(std::move(vault_problem)),
      host_key(std::move(host_key)) {}

std::shared_ptr<AccessState> AccessState::create(bool accounts_required,
                                                 std::optional<vault::Vault> vault,
                                                 std::optional<std::string> vault_problem,
                                                 std::string host_key) {
  return std::make_shared<AccessState>(Key{}, accounts_required, std::move(vault),
                                       std::move(vault_problem), std::move(host_key));
}

}  // namespace pelmod::access
