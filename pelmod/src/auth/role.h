#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace pelmod::auth {

// What an admitted caller may do; the texts are those of users.role and of the API.
enum class Role : std::uint8_t { Admin = 0, Viewer = 1 };

// "admin" or "viewer", exactly (same bytes); every other text gives none, never a default.
std::optional<Role> role_from_name(std::string_view name);

// "admin" or "viewer".
std::string_view role_name(Role role);

}  // namespace pelmod::auth
