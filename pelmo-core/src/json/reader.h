#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "json/read_error.h"
#include "json/value.h"

namespace pelmo_core::json {

// Reads one whole text as a JSON value (RFC 8259 and nothing more: no comments,
// single quotes, trailing commas or bare words). White space may surround the
// value; anything else after it is "trailing characters".
ReadResult<Value> parse(std::string_view text);

// A pull reader over JSON text, the layer under parse() and the binder. It reads
// token by token; positions are byte offsets, errors carry the line and column
// of the place where reading stopped. `text` must outlive the reader.
class Reader {
 public:
  // Objects and arrays nest at most this deep while parsed into values or records.
  static constexpr int kMaxDepth = 128;

  explicit Reader(std::string_view text) : text_(text) {}

  // Skips white space; the next byte, or nothing at the end of the text.
  std::optional<char> peek_token();
  std::optional<char> peek() const;
  void bump() { ++index_; }

  // Errors placed after the last byte read, or on the next (peeked) byte.
  ReadError error(std::string_view message, Category category) const;
  ReadError peek_error(std::string_view message, Category category) const;
  ReadError syntax(std::string_view message) const { return error(message, Category::Syntax); }
  ReadError peek_syntax(std::string_view message) const {
    return peek_error(message, Category::Syntax);
  }
  // `e` placed here when it has no place yet.
  ReadError fix(ReadError e) const;

  // The literal after its first letter (which has been taken): "ull", "rue", "alse".
  ReadResult<void> ident(std::string_view rest);
  // null, true or false, whose first letter is next.
  ReadResult<Value> literal();
  // A number from its first digit; `negative` when a '-' has just been taken.
  ReadResult<Number> number(bool negative);
  // A string's content after its opening quote (which has been taken), escapes
  // resolved; it must be valid UTF-8.
  ReadResult<std::string> string();
  // A whole value into a tree.
  ReadResult<Value> value();
  // A whole value checked for well-formedness and dropped (its numbers are not
  // converted and its escapes not decoded, so neither can be out of range).
  ReadResult<void> skip_value();

  // Nothing but white space is left.
  ReadResult<void> end();

  // After "[": true when another element follows (its first byte is next),
  // false at the closing bracket (not taken yet).
  ReadResult<bool> next_element(bool first);
  // The closing bracket of an array whose elements have all been read.
  ReadResult<void> end_array();
  // After "{": the next key, or nothing at the closing brace (not taken yet).
  ReadResult<std::optional<std::string>> next_key(bool first);
  // The colon between a key and its value.
  ReadResult<void> colon();
  // The closing brace of an object whose members have all been read.
  ReadResult<void> end_object();

  // The error for a value that is not of the kind `expected` names: the value is
  // read (so the place is after it) and described, e.g. "invalid type: null,
  // expected a string". A malformed value gives its own syntax error instead.
  ReadError invalid_type(std::string_view expected);

  // Nesting bookkeeping for objects and arrays; enter() fails past kMaxDepth.
  ReadResult<void> enter();
  void leave() { ++remaining_depth_; }

  // An array or object whose opening byte is next: the nesting is counted, the
  // opening byte taken, `body` read and the closing byte taken with `close`. A
  // failure of `body` without a place is placed after the closing byte, which
  // is taken first when it is next.
  template <class Body, class Close>
  ReadResult<void> nested(Body body, Close close) {
    if (auto e = enter(); !e) return e;
    bump();
    auto res = body();
    leave();
    auto closed = close();
    if (!res) return std::unexpected(fix(res.error()));
    return closed;
  }
  // A whole array: `each()` reads one element each time it is called.
  template <class Each>
  ReadResult<void> elements(Each each) {
    return nested(
        [&]() -> ReadResult<void> {
          for (bool first = true;; first = false) {
            auto more = next_element(first);
            if (!more) return std::unexpected(more.error());
            if (!*more) return {};
            if (auto e = each(); !e) return e;
          }
        },
        [&] { return end_array(); });
  }
  // A whole object: `each(key)` reads the value of each member, after its colon.
  template <class Each>
  ReadResult<void> members(Each each) {
    return nested(
        [&]() -> ReadResult<void> {
          for (bool first = true;; first = false) {
            auto key = next_key(first);
            if (!key) return std::unexpected(key.error());
            if (!*key) return {};
            if (auto e = colon(); !e) return e;
            if (auto e = each(std::move(**key)); !e) return e;
          }
        },
        [&] { return end_object(); });
  }

  std::size_t offset() const { return index_; }

 private:
  ReadResult<Number> number_tail(std::size_t start, bool negative, std::uint64_t significand,
                                 bool overflowed);
  ReadResult<void> escape(std::string* out);
  ReadResult<char16_t> hex_escape();
  // A string's content after its opening quote, into `out` with escapes
  // resolved (nullptr: only checked, escapes not decoded).
  ReadResult<void> scan_string(std::string* out);
  ReadResult<void> skip_string() { return scan_string(nullptr); }
  ReadResult<void> skip_number();

  std::string_view text_;
  std::size_t index_ = 0;  // the next byte to read
  int remaining_depth_ = kMaxDepth;
};

}  // namespace pelmo_core::json
