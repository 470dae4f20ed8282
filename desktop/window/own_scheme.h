#pragma once

#include <webkit2/webkit2.h>

#include "common/page_table.h"

namespace pelmo_desktop::window {

// Makes `context` answer the shell's own scheme in process from `pages`, and
// registers the scheme as local and secure, so that no remote page can load
// it. A request for another host under the scheme gets a not-found error.
void register_own_scheme(WebKitWebContext* context, const PageTable& pages);

// True when `address` uses the own scheme (any host).
bool uses_own_scheme(std::string_view address);

}  // namespace pelmo_desktop::window
