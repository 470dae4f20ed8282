#pragma once

#include <string_view>

namespace pelmod {

// The program's version text, as the API reports it.
inline constexpr std::string_view kVersion = "0.3.0";

}  // namespace pelmod
