#pragma once

#include <string_view>

#include "auth/role.h"

namespace pelmod::access {

// Whether `role` may call `method` (as sent: "GET", "POST", ...) on `path` (the
// request URI's path without the query, as sent: no decoding, no folding of
// case or slashes). An administrator may call anything. A viewer may call
// nothing under /api/admin, may read (GET, HEAD) everything else, and may
// change only the few things that are its own (the table in role_table.cpp).
bool role_allows(auth::Role role, std::string_view method, std::string_view path);

}  // namespace pelmod::access
