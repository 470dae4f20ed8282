#pragma once

#include <string_view>

#include "base/wipe.h"

namespace pelmo_desktop::tools {

// The sign-in script of a device window: fills the page's password input (and
// the user-name input before it) once per browser session and submits its
// form. It acts only where `location.origin` equals `device_origin`, and marks
// sessionStorage "pelmo-filled" so a refused sign-in is not retried. The
// window must run it in the top frame only, in a world of its own, in a
// private web context, so that no other site or page script can reach it.
// The text holds the password: it is wiped when released.
pelmo_core::SecretText fill_script(std::string_view device_origin, std::string_view username,
                                   std::string_view password);

}  // namespace pelmo_desktop::tools
