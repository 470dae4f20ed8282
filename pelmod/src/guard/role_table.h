#pragma once

#include <span>
#include <string_view>

#include "auth/role.h"

namespace pelmod::access {

// Whether `role` may call `method` (as sent: "GET", "POST", ...) on `path` (the
// request URI's path without the query, as sent: no decoding, no folding of
// case or slashes). An administrator may call anything. A viewer may call
// nothing under /api/admin, may read (GET, HEAD) everything else, and may
// change only the few things that are its own (viewer_writes()).
bool role_allows(auth::Role role, std::string_view method, std::string_view path);

// A change a viewer may make: `method` on the paths that `pattern` matches,
// where "*" stands for one non-empty path segment.
struct ViewerWrite {
  std::string_view method;
  std::string_view pattern;
};

// Every change a viewer may make, the table that role_allows reads.
std::span<const ViewerWrite> viewer_writes();

}  // namespace pelmod::access
