#pragma once

#include <string_view>

namespace pelmo_desktop::tools {

// Whether `text` may be handed on as a device address: an IPv4 address in
// dotted-decimal form or an IPv6 address (no brackets, zone or port), or a
// name of 1 to 253 ASCII letters, digits, '-' and '.' that does not begin with
// '-' or '.'. Label lengths are not measured; no name is looked up.
bool is_valid_host(std::string_view text);

}  // namespace pelmo_desktop::tools
