#pragma once

#include "url.h"

namespace pelmo_desktop {

// One of the shell's own pages: an address of the own scheme, or one whose
// host is the own host, whatever its scheme and port. No http or https page
// can have that host (it lies under ".invalid"), so this admits only pages
// the shell serves itself. The admission check and the own-page test of the
// WinBox-location commands both decide by it.
bool is_own_page(const Url& address);

}  // namespace pelmo_desktop
