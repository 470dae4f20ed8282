/*
 * Makes bearer tokens, and derives from a token the digest it is found by, the short text that
 * lists show, and whether it has a token's shape.
 */
#include "auth/tokens.h"

#include <algorithm>

#include "auth/digest.h"
#include "base/text.h"

namespace pelmod::auth {
namespace {

constexpr std::size_t kTokenBytes = 32;

pelmo_core::Result<std::string> new_token(std::string_view prefix) {
  auto bytes = secure_random<kTokenBytes>();
  if (!bytes) return std::unexpected(bytes.error());
  return std::string(prefix) + hex_lower(*bytes);
}

bool is_hex_digit(char c) { return pelmo_core::text::hex_digit_value(c) >= 0; }

}  // namespace

pelmo_core::Result<std::string> new_session_token() { return new_token("ps_"); }

pelmo_core::Result<std::string> new_api_token() { return new_token("pt_"); }

std::string token_digest(std::string_view token) { return hex_lower(sha256(token)); }

std::string token_prefix(std::string_view token) {
  // This keeps the three-character prefix plus 6 digits of an API token, or plus 3 digits of a
  // session token.
  std::size_t keep = token.starts_with("pt_") ? 9 : 6;
  std::string text = pelmo_core::text::is_utf8(token) ? std::string(token)
                                                       : pelmo_core::text::to_utf8_lossy(token);
  std::string out(pelmo_core::text::first_code_points(text, keep));
  out += "\u2026";
  return out;
}

bool is_token_shaped(std::string_view presented) {
  // At most one prefix is removed, so "ps_pt_" before 64 digits fails the length test.
  if (presented.starts_with("ps_") || presented.starts_with("pt_")) presented.remove_prefix(3);
  return presented.size() == 64 && std::ranges::all_of(presented, is_hex_digit);
}

}  // namespace pelmod::auth
