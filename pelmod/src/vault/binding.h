#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "store/records.h"

namespace pelmod::vault {

// What ties a sealed secret to its saved-account row: the associated data of
// its encryption, "pelmo-credential:v1:{scope kind}:{scope id}:{kind}:{access}".
// A secret moved into another row does not open. Never stored; rebuilt from the
// row whenever the secret is opened.
class CredentialBinding {
 public:
  // For an account being written, after its values were checked.
  static CredentialBinding for_input(std::string_view scope_kind, std::uint32_t scope_id,
                                     std::string_view kind, std::string_view access);
  // For a stored row.
  static CredentialBinding for_row(const pelmo_core::store::DeviceCredential& row);

  const std::string& text() const { return text_; }

 private:
  explicit CredentialBinding(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace pelmod::vault
