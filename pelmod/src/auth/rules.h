#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pelmod::auth {

// A short free-text label (a session's client, a token's name) made safe to
// keep and show: control characters (U+0000..U+001F, U+007F..U+009F) dropped,
// the first `n` remaining characters kept, then white space trimmed at both
// ends. Malformed UTF-8 counts as U+FFFD.
std::string truncate_chars(std::string_view text, std::size_t n);

// None when `password` has 10 to 256 characters (Unicode scalar values, not
// bytes; nothing is trimmed), else the message of the broken rule.
std::optional<std::string> check_password_rules(std::string_view password);

// None when `name`, trimmed, has 1 to 64 bytes of ASCII letters, digits and
// . _ - @, else the message of the broken rule. The caller trims before storing.
std::optional<std::string> check_user_name(std::string_view name);

}  // namespace pelmod::auth
