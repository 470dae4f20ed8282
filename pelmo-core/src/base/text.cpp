/*
 * Works on UTF-8 byte strings. decode_utf8 is the strict reader that validation, lossy repair,
 * lowercasing and trimming share: it moves the position only on success, so on failure the caller
 * decides whether to stop, replace or copy the byte. Counting and cutting by code points only look
 * for continuation bytes (10xxxxxx) and do not validate.
 */
#include "base/text.h"

#include <locale.h>
#include <wctype.h>

namespace pelmo_core::text {

bool is_white_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& pos) {
  if (pos >= s.size()) return std::nullopt;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len;
  char32_t c;
  char32_t min;
  // C0 and C1 could only start overlong forms of ASCII, so the range begins at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (pos + len > s.size()) return std::nullopt;
  // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
  for (std::size_t i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (b & 0x3F);
  }
  // The minimum catches overlong forms that the first byte lets through, such as E0 80 AF, which
  // decodes to 0x2F; surrogates and values above 0x10FFFF are not valid in UTF-8 either.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  pos += len;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_utf8(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (!decode_utf8(s, pos)) return false;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (auto c = decode_utf8(s, pos)) {
      append_utf8(out, *c);
    } else {
      // decode_utf8 left the position alone, so the loop must step over the bad byte itself or it
      // would not advance. E2 82 41 becomes U+FFFD followed by A.
      append_utf8(out, 0xFFFD);
      ++pos;
      // A malformed sequence counts once: skip its continuation bytes.
      while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
    }
  }
  return out;
}

void append_escaped_controls(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b == '\t') {
      out += "\\t";
    } else if (b < 0x20 || b == 0x7F) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      const auto c = static_cast<unsigned char>(s[++i]);
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(b);
    }
  }
}

std::string escape_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_escaped_controls(out, s);
  return out;
}

std::string to_lower(std::string_view s) {
  // The C library's Unicode tables; without the UTF-8 locale only ASCII letters change.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto c = decode_utf8(s, pos);
    if (!c) {
      // Bytes that do not decode are copied unchanged.
      out += s[pos++];
      continue;
    }
    // This letter lowers to two code points, which a one-to-one table lookup cannot return.
    if (*c == 0x130) {
      out += "i\u0307";
    } else if (utf8 != locale_t{}) {
      append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(*c), utf8)));
    } else {
      append_utf8(out, *c >= 'A' && *c <= 'Z' ? *c + 32 : *c);
    }
  }
  return out;
}

std::size_t count_code_points(std::string_view s) {
  std::size_t n = 0;
  // In valid text each code point has exactly one byte that is not a continuation byte.
  for (char ch : s) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  return n;
}

std::string_view first_code_points(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) {
    // The first byte is taken whatever it is, then the continuation bytes after it, so the cut
    // falls between sequences; an n beyond the end gives the whole text.
    ++pos;
    while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
  }
  return s.substr(0, pos);
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    auto c = decode_utf8(s, next);
    if (!c || !is_white_space(*c)) break;
    begin = next;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Steps back to the first byte of the last code point. The decode must finish exactly at end:
    // for a space followed by a stray 80 it finishes one byte short, so nothing is trimmed there.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t next = start;
    auto c = decode_utf8(s, next);
    if (!c || next != end || !is_white_space(*c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace pelmo_core::text
