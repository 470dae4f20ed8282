#pragma once

#include <algorithm>
#include <array>
#include <string_view>

// The texts that name a saved account's scope, kind and access, as stored and
// sent. They are compared byte for byte: no other spelling is the same.
namespace pelmod::access {

inline constexpr std::string_view kScopeDevice = "device";
inline constexpr std::string_view kScopeMap = "map";

// In the order the effective accounts list them.
inline constexpr std::array<std::string_view, 3> kCredentialKinds = {"routeros", "web", "ssh"};
inline constexpr std::array<std::string_view, 2> kCredentialAccesses = {"full", "read"};

inline bool is_credential_kind(std::string_view text) {
  return std::ranges::find(kCredentialKinds, text) != kCredentialKinds.end();
}
inline bool is_credential_access(std::string_view text) {
  return std::ranges::find(kCredentialAccesses, text) != kCredentialAccesses.end();
}

}  // namespace pelmod::access
