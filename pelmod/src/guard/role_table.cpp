#include "guard/role_table.h"

#include <vector>

#include "frame/router.h"

namespace pelmod::access {
namespace {

// What a viewer may change.
constexpr ViewerWrite kViewerWrites[] = {
    {"POST", "/api/auth/logout"},    // sign-out
    {"PUT", "/api/me/password"},     // own password change
    {"POST", "/api/me/tokens"},      // creating an own API token
    {"DELETE", "/api/me/tokens/*"},  // revoking an own API token
    {"POST", "/api/launch"},         // asking for a launch ticket
    {"POST", "/api/launch/redeem"},  // redeeming a launch ticket
};

std::string_view without_final_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

bool matches(std::string_view pattern, std::string_view path) {
  auto want = api::split_path(without_final_slashes(pattern));
  auto got = api::split_path(without_final_slashes(path));
  if (want.size() != got.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    bool wildcard = want[i] == "*" && !got[i].empty();
    if (!wildcard && want[i] != got[i]) return false;
  }
  return true;
}

}  // namespace

std::span<const ViewerWrite> viewer_writes() { return kViewerWrites; }

bool role_allows(auth::Role role, std::string_view method, std::string_view path) {
  if (role == auth::Role::Admin) return true;
  if (path == "/api/admin" || path.starts_with("/api/admin/")) return false;
  if (method == "GET" || method == "HEAD") return true;
  for (const auto& rule : viewer_writes()) {
    if (rule.method == method && matches(rule.pattern, path)) return true;
  }
  return false;
}

}  // namespace pelmod::access
