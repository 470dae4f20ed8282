/*
 * Builds the associated-data text of a sealed secret; a stored row goes through the same formatter
 * as new input, so sealing and opening agree byte for byte.
 */
#include "vault/binding.h"

#include <fmt/format.h>

namespace pelmod::vault {

CredentialBinding CredentialBinding::for_input(std::string_view scope_kind, std::uint32_t scope_id,
                                               std::string_view kind, std::string_view access) {
  return CredentialBinding(
      fmt::format("pelmo-credential:v1:{}:{}:{}:{}", scope_kind, scope_id, kind, access));
}

CredentialBinding CredentialBinding::for_row(const pelmo_core::store::DeviceCredential& row) {
  return for_input(row.scope_kind, row.scope_id, row.kind, row.access);
}

}  // namespace pelmod::vault
