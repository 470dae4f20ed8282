/*
 * Converts roles to and from their texts; any Role value other than Admin is named "viewer".
 */
#include "auth/role.h"

namespace pelmod::auth {

std::optional<Role> role_from_name(std::string_view name) {
  if (name == "admin") return Role::Admin;
  if (name == "viewer") return Role::Viewer;
  return std::nullopt;
}

std::string_view role_name(Role role) { return role == Role::Admin ? "admin" : "viewer"; }

}  // namespace pelmod::auth
