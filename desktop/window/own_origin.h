#pragma once

#include <string_view>

namespace pelmo_desktop::window {

// The shell's own pages are answered in process under this scheme and host.
// The host lies under ".invalid", which no http or https page can have, so a
// page whose host is this one is always one of ours, whatever its scheme.
inline constexpr std::string_view own_scheme = "pelmo";
inline constexpr std::string_view own_host = "shell.invalid";
inline constexpr std::string_view own_origin = "pelmo://shell.invalid";

}  // namespace pelmo_desktop::window
