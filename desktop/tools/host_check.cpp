/*
 * Decides whether a text can stand as a device host, trying it as an IP address before the name
 * rules.
 */
#include "tools/host_check.h"

#include <algorithm>
#include <cstddef>

#include "base/ip.h"

namespace pelmo_desktop::tools {

namespace {

constexpr std::size_t kMaxNameBytes = 253;

bool is_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

}  // namespace

bool is_valid_host(std::string_view text) {
  // IPv6 has to be accepted here: its colons would fail is_name_character below.
  if (pelmo_core::net::parse_ip(text)) return true;
  if (text.empty() || text.size() > kMaxNameBytes) return false;
  if (text.front() == '-' || text.front() == '.') return false;
  return std::ranges::all_of(text, is_name_character);
}

}  // namespace pelmo_desktop::tools
