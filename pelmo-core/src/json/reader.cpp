/*
 * Reads JSON by moving one cursor, index_, forward over the text; each method starts where the
 * last one stopped, and error places are computed from it. value() builds a tree by recursion,
 * skip_value() passes over a value without building it, and parse() requires that nothing but
 * whitespace follows. Callers that take containers apart themselves use next_element or next_key,
 * which leave the closing bracket unread for end_array or end_object, with colon() between key and
 * value. Failures come back as ReadError values, and the cursor stays where reading stopped.
 */
#include "json/reader.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "base/text.h"

namespace pelmo_core::json {
namespace {

// A range test accepts every char value, including negative ones, which std::isdigit must not be
// given.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether a decimal token (digits, optional fraction, optional exponent) that
// does not fit a double is too large rather than too small.
bool too_large(std::string_view token) {
  if (!token.empty() && token.front() == '-') token.remove_prefix(1);
  std::size_t e = token.find_first_of("eE");
  long long exp = 0;
  if (e != std::string_view::npos) {
    std::string_view exp_text = token.substr(e + 1);
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    auto res = std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
    // The exponent does not even fit a long long, so its sign alone settles the answer.
    if (res.ec == std::errc::result_out_of_range) return exp_text.front() != '-';
    token = token.substr(0, e);
  }
  std::size_t dot = token.find('.');
  std::string_view int_part = token.substr(0, dot);
  std::size_t first = int_part.find_first_not_of('0');
  // The sum is the power of ten just above the value: 123e400 gives 3 + 400 = 403, too large,
  // while 123e-400 gives -397, too small. Tokens that do not fit a double lie far from 1, so the
  // sign is enough.
  if (first != std::string_view::npos) return static_cast<long long>(int_part.size() - first) + exp > 0;
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : token.substr(dot + 1);
  std::size_t zeros = frac.find_first_not_of('0');
  // With a zero integer part, zeros after the point lower the power: 0.001e-400 gives -2 - 400 =
  // -402, too small.
  return -static_cast<long long>(zeros) + exp > 0;
}

}  // namespace

// Does not skip whitespace, which may not occur inside a number. The empty result at the end of
// the text compares unequal to any char, so tests such as peek() == '.' need no separate end
// check.
std::optional<char> Reader::peek() const {
  if (index_ < text_.size()) return text_[index_];
  return std::nullopt;
}

// Moves the cursor over whitespace but not over the byte it returns; an error raised next is
// therefore placed at the token and not at the gap before it.
std::optional<char> Reader::peek_token() {
  while (index_ < text_.size()) {
    char c = text_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
    ++index_;
  }
  return std::nullopt;
}

namespace {

ReadError at(std::string_view text, std::size_t index, std::string_view message,
             Category category) {
  ReadError e{std::string(message), category, 1, 0};
  for (std::size_t i = 0; i < index; ++i) {
    if (text[i] == '\n') {
      ++e.line;
      e.column = 0;
    } else {
      ++e.column;
    }
  }
  return e;
}

}  // namespace

// For a fault in a byte already consumed: the column is that of the last byte read.
ReadError Reader::error(std::string_view message, Category category) const {
  return at(text_, index_, message, category);
}

// For a fault in a byte that was only peeked at: it counts one byte further, so that the column
// still names the offending byte. At the end of the text there is no such byte, and the place
// equals that of error().
ReadError Reader::peek_error(std::string_view message, Category category) const {
  return at(text_, std::min(text_.size(), index_ + 1), message, category);
}

// A place set earlier is kept, so the innermost call that knows the position wins; otherwise the
// present cursor supplies it.
ReadError Reader::fix(ReadError e) const {
  if (e.has_position()) return e;
  return error(e.message, e.category);
}

ReadResult<void> Reader::ident(std::string_view rest) {
  for (char expected : rest) {
    if (index_ >= text_.size()) return std::unexpected(error(msg::eof_value, Category::Eof));
    // The byte is consumed before it is compared, so error() points at the mismatch: "nulx" fails
    // at column 4.
    if (text_[index_++] != expected) return std::unexpected(syntax(msg::expected_ident));
  }
  return {};
}

// Needs the cursor on n, t or f, which the callers here have checked by peeking; any other first
// byte would be matched as the start of "false".
ReadResult<Value> Reader::literal() {
  const char first = index_ < text_.size() ? text_[index_++] : '\0';
  const std::string_view rest = first == 'n' ? "ull" : first == 't' ? "rue" : "alse";
  if (auto e = ident(rest); !e) return std::unexpected(e.error());
  if (first == 'n') return Value();
  return Value(first == 't');
}

ReadResult<Number> Reader::number(bool negative) {
  // The caller has consumed the minus, so the token starts one byte back and from_chars later sees
  // the sign.
  const std::size_t start = negative ? index_ - 1 : index_;
  if (index_ >= text_.size()) return std::unexpected(error(msg::eof_value, Category::Eof));
  const char first = text_[index_++];
  if (first == '0') {
    // A leading zero must stand alone: 012 fails at the 1.
    if (auto c = peek(); c && is_digit(*c)) return std::unexpected(peek_syntax(msg::invalid_number));
    return number_tail(start, negative, 0, false);
  }
  if (!is_digit(first)) return std::unexpected(syntax(msg::invalid_number));
  std::uint64_t significand = static_cast<std::uint64_t>(first - '0');
  bool overflowed = false;
  while (auto c = peek()) {
    if (!is_digit(*c)) break;
    const auto digit = static_cast<std::uint64_t>(*c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With
    // 1844674407370955161 read so far, a 5 still fits (2^64 - 1) and a 6 does not. After an
    // overflow the digits are still consumed, and number_tail takes the value from the text.
    if (!overflowed && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
      overflowed = true;
    if (!overflowed) significand = significand * 10 + digit;
    ++index_;
  }
  return number_tail(start, negative, significand, overflowed);
}

// The fraction and exponent (if any) of a number whose integer digits have been
// read, then its value: an integer when it has neither and fits, else a double.
ReadResult<Number> Reader::number_tail(std::size_t start, bool negative, std::uint64_t significand,
                                       bool overflowed) {
  bool is_float = overflowed;
  // Matters only for huge exponents: 0e99999999999 is zero, but 1e99999999999 is out of range.
  bool nonzero = significand != 0 || overflowed;
  if (peek() == '.') {
    is_float = true;
    ++index_;
    bool digits = false;
    while (auto c = peek()) {
      if (!is_digit(*c)) break;
      nonzero = nonzero || *c != '0';
      digits = true;
      ++index_;
    }
    if (!digits) {
      // A point needs a digit after it: "1.x" is a syntax error at the x, while "1." at the end of
      // the text is reported as Eof.
      if (peek()) return std::unexpected(peek_syntax(msg::invalid_number));
      return std::unexpected(peek_error(msg::eof_value, Category::Eof));
    }
  }
  if (auto c = peek(); c == 'e' || c == 'E') {
    is_float = true;
    ++index_;
    bool positive_exp = true;
    if (auto s = peek(); s == '+' || s == '-') {
      positive_exp = *s == '+';
      ++index_;
    }
    if (index_ >= text_.size()) return std::unexpected(error(msg::eof_value, Category::Eof));
    const char d = text_[index_++];
    if (!is_digit(d)) return std::unexpected(syntax(msg::invalid_number));
    int exp = d - '0';
    while (auto e = peek()) {
      if (!is_digit(*e)) break;
      ++index_;
      const int digit = *e - '0';
      if (exp > (std::numeric_limits<int>::max() - digit) / 10) {
        // An exponent past 32 bits: infinity is an error, zero or a vanishing
        // value reads as (signed) zero.
        if (nonzero && positive_exp) return std::unexpected(syntax(msg::number_out_of_range));
        // The remaining exponent digits are consumed too, or the caller would find them as
        // trailing characters.
        while (auto rest = peek()) {
          if (!is_digit(*rest)) break;
          ++index_;
        }
        return Number::from_f64(negative ? -0.0 : 0.0);
      }
      exp = exp * 10 + digit;
    }
  }
  if (!is_float) {
    if (!negative) return Number::from_u64(significand);
    // An integer cannot hold the sign of -0, so it becomes a double.
    if (significand == 0) return Number::from_f64(-0.0);
    // The bound is 2^63, so -9223372036854775808 still fits. The unsigned subtraction from 0 wraps
    // to the right bit pattern, where negating a signed 2^63 would overflow. Anything lower falls
    // through to a double.
    if (significand <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
      return Number{Number::Kind::I64, 0, static_cast<std::int64_t>(0 - significand), 0};
  }
  // The double is converted from the whole token rather than from `significand`, so digits past 64
  // bits still count in the rounding.
  const std::string_view token = text_.substr(start, index_ - start);
  double value = 0;
  auto res = std::from_chars(token.data(), token.data() + token.size(), value);
  // from_chars gives the same error for both directions and leaves `value` untouched, so too_large
  // has to tell them apart: 1e400 is an error, -1e-400 reads as -0.0.
  if (res.ec == std::errc::result_out_of_range) {
    if (too_large(token)) return std::unexpected(syntax(msg::number_out_of_range));
    value = negative ? -0.0 : 0.0;
  }
  return Number::from_f64(value);
}

ReadResult<char16_t> Reader::hex_escape() {
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return std::unexpected(error(msg::eof_string, Category::Eof));
  }
  int n = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    const int d = text::hex_digit_value(text_[index_ + static_cast<std::size_t>(k)]);
    if (d < 0) ok = false;
    n = n * 16 + (d < 0 ? 0 : d);
  }
  // All four bytes are consumed before a bad digit is reported, so the error is placed at the last
  // of them.
  index_ += 4;
  if (!ok) return std::unexpected(syntax(msg::invalid_escape));
  return static_cast<char16_t>(n);
}

// One escape after its backslash; `out` receives the character (nullptr: only check it).
ReadResult<void> Reader::escape(std::string* out) {
  if (index_ >= text_.size()) return std::unexpected(error(msg::eof_string, Category::Eof));
  const char c = text_[index_++];
  char plain = 0;
  switch (c) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': break;
    default: return std::unexpected(syntax(msg::invalid_escape));
  }
  if (plain) {
    if (out) *out += plain;
    return {};
  }
  auto n1 = hex_escape();
  if (!n1) return std::unexpected(n1.error());
  if (!out) return {};  // a skipped string's code points are not checked
  if (*n1 >= 0xDC00 && *n1 <= 0xDFFF) return std::unexpected(syntax(msg::lone_leading_surrogate));
  if (*n1 < 0xD800 || *n1 > 0xDBFF) {
    text::append_utf8(*out, *n1);
    return {};
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (char expected : {'\\', 'u'}) {
    if (index_ >= text_.size()) return std::unexpected(error(msg::eof_string, Category::Eof));
    if (text_[index_++] != expected) return std::unexpected(syntax(msg::unexpected_end_of_hex_escape));
  }
  auto n2 = hex_escape();
  if (!n2) return std::unexpected(n2.error());
  if (*n2 < 0xDC00 || *n2 > 0xDFFF) return std::unexpected(syntax(msg::lone_leading_surrogate));
  text::append_utf8(*out, 0x10000 + ((static_cast<char32_t>(*n1) - 0xD800) << 10) +
                              (static_cast<char32_t>(*n2) - 0xDC00));
  return {};
}

// Starts after the opening quote and stops after the closing one. Plain bytes are copied in runs:
// for ab\ncd the run "ab" is appended, escape() adds the newline, and a new run begins at the c. A
// null `out` checks the form without storing anything.
ReadResult<void> Reader::scan_string(std::string* out) {
  std::size_t run = index_;  // start of the bytes not yet copied
  while (true) {
    while (index_ < text_.size()) {
      // Without the cast, bytes of 0x80 and above would be negative where char is signed, and
      // would pass for control characters.
      const auto c = static_cast<unsigned char>(text_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    if (index_ >= text_.size()) return std::unexpected(error(msg::eof_string, Category::Eof));
    const char c = text_[index_];
    if (out) out->append(text_.data() + run, index_ - run);
    ++index_;
    if (c == '"') return {};
    if (c != '\\') return std::unexpected(syntax(msg::control_character));
    if (auto e = escape(out); !e) return e;
    run = index_;
  }
}

ReadResult<std::string> Reader::string() {
  std::string out;
  if (auto e = scan_string(&out); !e) return std::unexpected(e.error());
  // UTF-8 is checked once over the decoded text, so the error is placed after the closing quote,
  // not at the faulty byte. Skipped strings do not get this check.
  if (!text::is_utf8(out)) return std::unexpected(syntax(msg::invalid_unicode_code_point));
  return out;
}

// Follows the grammar of number() but computes no value, so 1e999 passes here. The caller has
// consumed any minus. A '\0' stands for the end of the text; as it is no digit, a number cut short
// is reported as invalid.
ReadResult<void> Reader::skip_number() {
  const char first = index_ < text_.size() ? text_[index_] : '\0';
  if (index_ < text_.size()) ++index_;
  if (first == '0') {
    if (auto c = peek(); c && is_digit(*c)) return std::unexpected(peek_syntax(msg::invalid_number));
  } else if (is_digit(first)) {
    while (auto c = peek()) {
      if (!is_digit(*c)) break;
      ++index_;
    }
  } else {
    return std::unexpected(syntax(msg::invalid_number));
  }
  if (peek() == '.') {
    ++index_;
    bool digits = false;
    while (auto c = peek()) {
      if (!is_digit(*c)) break;
      digits = true;
      ++index_;
    }
    if (!digits) return std::unexpected(peek_syntax(msg::invalid_number));
  }
  if (auto c = peek(); c == 'e' || c == 'E') {
    ++index_;
    if (auto s = peek(); s == '+' || s == '-') ++index_;
    const char d = index_ < text_.size() ? text_[index_] : '\0';
    if (index_ < text_.size()) ++index_;
    if (!is_digit(d)) return std::unexpected(syntax(msg::invalid_number));
    while (auto e = peek()) {
      if (!is_digit(*e)) break;
      ++index_;
    }
  }
  return {};
}

ReadResult<void> Reader::enter() {
  // The last level is never granted: with 3 remaining, two nested entries succeed and the third is
  // refused. A refused entry restores the count, so only successful ones have a level to give
  // back.
  if (--remaining_depth_ == 0) {
    ++remaining_depth_;
    return std::unexpected(peek_syntax(msg::recursion_limit));
  }
  return {};
}

// The first byte after whitespace decides the form. Containers recurse through the callbacks
// below, and the first failing item ends the whole read with its own error.
ReadResult<Value> Reader::value() {
  const auto c = peek_token();
  if (!c) return std::unexpected(peek_error(msg::eof_value, Category::Eof));
  switch (*c) {
    case 'n':
    case 't':
    case 'f':
      return literal();
    case '-': {
      ++index_;
      auto n = number(true);
      if (!n) return std::unexpected(n.error());
      return Value(*n);
    }
    case '"': {
      ++index_;
      auto s = string();
      if (!s) return std::unexpected(s.error());
      return Value(std::move(*s));
    }
    case '[': {
      Array items;
      auto done = elements([&]() -> ReadResult<void> {
        auto item = value();
        if (!item) return std::unexpected(item.error());
        items.push_back(std::move(*item));
        return {};
      });
      if (!done) return std::unexpected(done.error());
      return Value(std::move(items));
    }
    case '{': {
      Object members_read;
      auto done = members([&](std::string key) -> ReadResult<void> {
        auto item = value();
        if (!item) return std::unexpected(item.error());
        // Members are appended in text order without looking for an equal key, so duplicates are
        // all kept.
        members_read.push_back(Member{std::move(key), std::move(*item)});
        return {};
      });
      if (!done) return std::unexpected(done.error());
      return Value(std::move(members_read));
    }
    default:
      if (is_digit(*c)) {
        auto n = number(false);
        if (!n) return std::unexpected(n.error());
        return Value(*n);
      }
      return std::unexpected(peek_syntax(msg::expected_value));
  }
}

// Iterative, so that skipped values of any depth cost no stack.
ReadResult<void> Reader::skip_value() {
  std::vector<char> open;  // the enclosing '[' and '{' of the skipped value
  while (true) {
    const auto c = peek_token();
    if (!c) return std::unexpected(peek_error(msg::eof_value, Category::Eof));
    bool container = false;
    switch (*c) {
      case 'n':
      case 't':
      case 'f':
        if (auto e = literal(); !e) return std::unexpected(e.error());
        break;
      case '-':
        ++index_;
        if (auto e = skip_number(); !e) return e;
        break;
      case '"':
        ++index_;
        if (auto e = skip_string(); !e) return e;
        break;
      case '[':
      case '{':
        ++index_;
        open.push_back(*c);
        container = true;
        break;
      default:
        if (!is_digit(*c)) return std::unexpected(peek_syntax(msg::expected_value));
        if (auto e = skip_number(); !e) return e;
    }
    // After a value: close what ends here, then position at the next value.
    bool accept_comma = !container;
    // Right after an opening bracket no comma is accepted, as no value has come yet; once
    // something has ended, it is. In [[],1] the inner ] closes one frame and turns commas on, the
    // comma leads to the 1, and the last ] empties `open` and ends the skip.
    while (true) {
      if (open.empty()) return {};
      const char frame = open.back();
      const auto next = peek_token();
      if (!next) {
        return std::unexpected(
            peek_error(frame == '[' ? msg::eof_list : msg::eof_object, Category::Eof));
      }
      if (*next == ',' && accept_comma) {
        ++index_;
        break;
      }
      if ((*next == ']' && frame == '[') || (*next == '}' && frame == '{')) {
        ++index_;
        open.pop_back();
        accept_comma = true;
        continue;
      }
      if (accept_comma) {
        return std::unexpected(peek_syntax(frame == '[' ? msg::expected_list_comma_or_end
                                                        : msg::expected_object_comma_or_end));
      }
      // The container has just opened and is not empty: its first value or key comes next.
      break;
    }
    // The key and its colon are passed here, so the outer loop only ever meets values. `open` has
    // an entry, because the inner loop returns when it is empty. After a comma a closing bracket
    // is no longer accepted: [1,] fails as a missing value, {"a":1,} as a key that is not a
    // string.
    if (open.back() == '{') {
      const auto q = peek_token();
      if (!q) return std::unexpected(peek_error(msg::eof_object, Category::Eof));
      if (*q != '"') return std::unexpected(peek_syntax(msg::key_must_be_a_string));
      ++index_;
      if (auto e = skip_string(); !e) return e;
      const auto sep = peek_token();
      if (!sep) return std::unexpected(peek_error(msg::eof_object, Category::Eof));
      if (*sep != ':') return std::unexpected(peek_syntax(msg::expected_colon));
      ++index_;
    }
  }
}

ReadResult<void> Reader::end() {
  if (peek_token()) return std::unexpected(peek_syntax(msg::trailing_characters));
  return {};
}

// True leaves the cursor at the next element, with the comma consumed; false leaves it on the ]
// for end_array. `first` must be true only for the first call on an array, where no comma is due.
ReadResult<bool> Reader::next_element(bool first) {
  const auto c = peek_token();
  if (!c) return std::unexpected(peek_error(msg::eof_list, Category::Eof));
  if (*c == ']') return false;
  if (first) return true;
  if (*c != ',') return std::unexpected(peek_syntax(msg::expected_list_comma_or_end));
  ++index_;
  const auto n = peek_token();
  if (!n) return std::unexpected(peek_error(msg::eof_value, Category::Eof));
  if (*n == ']') return std::unexpected(peek_syntax(msg::trailing_comma));
  return true;
}

// Also serves a caller that stops before the array does. Then a comma is consumed to see what
// follows: [1,] is a trailing comma, further elements are trailing characters.
ReadResult<void> Reader::end_array() {
  const auto c = peek_token();
  if (!c) return std::unexpected(peek_error(msg::eof_list, Category::Eof));
  if (*c == ']') {
    ++index_;
    return {};
  }
  if (*c == ',') {
    ++index_;
    if (peek_token() == ']') return std::unexpected(peek_syntax(msg::trailing_comma));
  }
  return std::unexpected(peek_syntax(msg::trailing_characters));
}

// An empty optional means the object ends here, with the } unread; an empty string is a valid key
// and so cannot serve as the mark. After a key the cursor stands behind its closing quote, and
// colon() comes next.
ReadResult<std::optional<std::string>> Reader::next_key(bool first) {
  auto c = peek_token();
  if (!c) return std::unexpected(peek_error(msg::eof_object, Category::Eof));
  if (*c == '}') return std::optional<std::string>();
  if (!first) {
    if (*c != ',') return std::unexpected(peek_syntax(msg::expected_object_comma_or_end));
    ++index_;
    c = peek_token();
    if (!c) return std::unexpected(peek_error(msg::eof_value, Category::Eof));
  }
  if (*c == '"') {
    ++index_;
    auto key = string();
    if (!key) return std::unexpected(key.error());
    return std::optional<std::string>(std::move(*key));
  }
  // Reached only after a comma, since a } without one has returned above.
  if (*c == '}') return std::unexpected(peek_syntax(msg::trailing_comma));
  return std::unexpected(peek_syntax(msg::key_must_be_a_string));
}

ReadResult<void> Reader::colon() {
  const auto c = peek_token();
  if (!c) return std::unexpected(peek_error(msg::eof_object, Category::Eof));
  if (*c != ':') return std::unexpected(peek_syntax(msg::expected_colon));
  ++index_;
  return {};
}

ReadResult<void> Reader::end_object() {
  const auto c = peek_token();
  if (!c) return std::unexpected(peek_error(msg::eof_object, Category::Eof));
  if (*c == '}') {
    ++index_;
    return {};
  }
  // Unlike end_array, this does not look past the comma, so a further member gives the same
  // message as a comma before the }.
  if (*c == ',') return std::unexpected(peek_syntax(msg::trailing_comma));
  return std::unexpected(peek_syntax(msg::trailing_characters));
}

// Reads a scalar in order to name it, which places the error after the value; a list or object is
// named by its bracket and not entered. If the scalar is itself malformed, its own error is
// returned instead of the type mismatch.
ReadError Reader::invalid_type(std::string_view expected) {
  const auto c = peek_token();
  std::string found;
  switch (c.value_or('\0')) {
    case 'n':
    case 't':
    case 'f': {
      auto v = literal();
      if (!v) return v.error();
      found = v->is_null() ? std::string(describe_null) : describe_bool(*v->as_bool());
      break;
    }
    case '"': {
      ++index_;
      auto s = string();
      if (!s) return s.error();
      found = describe_string(*s);
      break;
    }
    case '[': found = describe_sequence; break;
    case '{': found = describe_map; break;
    default: {
      // The end of the text arrives here as '\0' and is reported as a missing value.
      if (c != '-' && !(c && is_digit(*c))) return peek_syntax(msg::expected_value);
      const bool negative = c == '-';
      if (negative) ++index_;
      auto n = number(negative);
      if (!n) return n.error();
      switch (n->kind) {
        case Number::Kind::U64: found = describe_unsigned(n->u); break;
        case Number::Kind::I64: found = describe_signed(n->i); break;
        case Number::Kind::F64: found = describe_float(n->f); break;
      }
    }
  }
  return error(invalid_type_message(found, expected), Category::Data);
}

ReadResult<Value> parse(std::string_view text) {
  Reader reader(text);
  auto value = reader.value();
  if (!value) return value;
  // Without this check, text such as "1 2" would be accepted as 1.
  if (auto e = reader.end(); !e) return std::unexpected(e.error());
  return value;
}

}  // namespace pelmo_core::json
