#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelmo_desktop::tools {

// The words that name a saved account's access in a launch's answer:
// "the read-only account" for "read", "the full account" for "full" (exact
// case), "no saved account" for anything else or none.
std::string_view account_words(const std::optional<std::string>& access);

}  // namespace pelmo_desktop::tools
