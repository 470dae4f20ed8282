/*
 * Cleans short labels and checks passwords and user names, each check giving the message of the
 * first broken rule. Labels and names are first turned into valid UTF-8, while a password is only
 * walked in place. Nothing is kept between calls, and check_user_name judges a trimmed copy that
 * it does not hand back.
 */
#include "auth/rules.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"

namespace pelmod::auth {
namespace text = pelmo_core::text;

namespace {

constexpr std::size_t kPasswordMin = 10;
constexpr std::size_t kPasswordMax = 256;
constexpr std::size_t kUserNameMaxBytes = 64;

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-' || c == '@';
}

// Characters as the lossy UTF-8 reading counts them, without copying the text
// (it can be a password).
std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (!text::decode_utf8(s, pos)) {
      // A malformed byte is stepped over together with the continuation bytes (10xxxxxx) after it,
      // and the whole run counts as one character.
      ++pos;
      while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
    }
    ++n;
  }
  return n;
}

}  // namespace

std::string truncate_chars(std::string_view input, std::size_t n) {
  std::string valid = text::is_utf8(input) ? std::string(input) : text::to_utf8_lossy(input);
  std::string kept;
  std::size_t count = 0;
  std::size_t pos = 0;
  while (count < n) {
    auto c = text::decode_utf8(valid, pos);
    if (!c) break;
    // A dropped control character does not use up the count: with n 3, "a", a tab and "bcd" give
    // "abc".
    if (is_control(*c)) continue;
    text::append_utf8(kept, *c);
    ++count;
  }
  return std::string(text::trim(kept));
}

std::optional<std::string> check_password_rules(std::string_view password) {
  std::size_t chars = count_chars(password);
  if (chars < kPasswordMin) return fmt::format("A password is at least {} characters.", kPasswordMin);
  if (chars > kPasswordMax) return std::string("A password is at most 256 characters.");
  return std::nullopt;
}

std::optional<std::string> check_user_name(std::string_view name) {
  std::string valid = text::is_utf8(name) ? std::string(name) : text::to_utf8_lossy(name);
  std::string_view trimmed = text::trim(valid);
  // This counts bytes, but a name that also passes the next test is ASCII, so for it bytes and
  // characters agree.
  if (trimmed.empty() || trimmed.size() > kUserNameMaxBytes) {
    return std::string("A user name is 1 to 64 characters.");
  }
  if (!std::ranges::all_of(trimmed, is_name_char)) {
    return std::string("A user name uses letters, digits, and . _ - @ only.");
  }
  return std::nullopt;
}

}  // namespace pelmod::auth
