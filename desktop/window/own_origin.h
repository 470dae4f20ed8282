#pragma once

#include <string_view>

namespace pelmo_desktop::window {

// The shell's own pages are answered in process under this scheme and host,
// and only there: the same host under http or https is no page of ours.
inline constexpr std::string_view own_scheme = "pelmo";
inline constexpr std::string_view own_host = "shell.invalid";
inline constexpr std::string_view own_origin = "pelmo://shell.invalid";

}  // namespace pelmo_desktop::window
