/*
 * Words the messages of reading failures and names the values they speak of. A describe function's
 * result is the `unexpected` part of an invalid-type or invalid-value message; the finished
 * message then goes into a ReadError, which adds the place once it has one. No state is kept
 * between calls.
 */
#include "json/read_error.h"

#include <fmt/format.h>

#include "json/numbers.h"
#include "base/text.h"

namespace pelmo_core::json {

std::string ReadError::to_string() const {
  if (!has_position()) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

Error ReadError::to_error() const { return Error(to_string()); }

std::string invalid_type_message(std::string_view unexpected, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected, expected);
}

std::string invalid_value_message(std::string_view unexpected, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", unexpected, expected);
}

std::string invalid_length_message(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field_message(std::string_view field) {
  return fmt::format("missing field `{}`", field);
}

std::string duplicate_field_message(std::string_view field) {
  return fmt::format("duplicate field `{}`", field);
}

// `names` must point to at least `count` entries. A count of 0 falls to the last branch and leaves
// "one of " with nothing after it.
std::string unknown_variant_message(std::string_view variant, const std::string_view* names,
                                    std::size_t count) {
  std::string list;
  if (count == 2) {
    list = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else if (count == 1) {
    list = fmt::format("`{}`", names[0]);
  } else {
    list = "one of ";
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) list += ", ";
      list += fmt::format("`{}`", names[i]);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", variant, list);
}

std::string describe_bool(bool b) { return fmt::format("boolean `{}`", b); }

std::string describe_unsigned(std::uint64_t n) { return fmt::format("integer `{}`", n); }

std::string describe_signed(std::int64_t n) { return fmt::format("integer `{}`", n); }

// Goes through format_f64 so that a whole double keeps its point: 1000 shows as `1000.0` and
// cannot be mistaken for an integer.
std::string describe_float(double f) { return fmt::format("floating point `{}`", format_f64(f)); }

namespace {

// Characters shown as \u{..} in a described string: controls and the invisible
// formatting characters that would make the message misleading.
bool shown_as_escape(char32_t c) {
  // Newline, carriage return, tab and NUL also match c < 0x20, but describe_string gives them
  // their short forms before asking here.
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0xad || (c >= 0x300 && c <= 0x36f) ||
         (c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e) ||
         (c >= 0x2060 && c <= 0x206f) || c == 0xfeff;
}

}  // namespace

// Works by code point: decode_utf8 moves `pos` past one character, and [start, pos) is then copied
// unchanged unless it needs an escape.
std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t start = pos;
    const auto c = text::decode_utf8(s, pos);
    if (!c) {
      // Strings reach here decoded and checked; a stray byte is shown as U+FFFD.
      out += "\xef\xbf\xbd";
      // Set from `start`, so a failed decode advances exactly one byte and the loop is sure to
      // end.
      pos = start + 1;
      continue;
    }
    switch (*c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (shown_as_escape(*c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(*c));
        } else {
          out.append(s.substr(start, pos - start));
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace pelmo_core::json
