#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelmo_core::json {

class Value;

// Compact: no white space at all. Pretty: two-space indentation, "key": value,
// each element on a line of its own, empty containers as [] and {}, no line
// feed at the end.
enum class Layout { Compact, Pretty };

// How the members of a Value's objects are written: in document order, or
// sorted by the bytes of their keys (at every level).
enum class KeyOrder { AsGiven, Sorted };

// Appends `s` as a JSON string: quotation mark and backslash escaped, \b \t \n
// \f \r for those controls, \u00xx (lower-case hex) for the other controls,
// everything else as UTF-8. A malformed UTF-8 sequence is written as U+FFFD, so
// the output is always valid JSON.
void append_string(std::string& out, std::string_view s);

// Streams one JSON value into a string, key by key, placing the commas, colons
// and (pretty) line breaks. The caller keeps the calls well nested: inside an
// object every value follows a key(). `out` must outlive the writer; nothing is
// cleared, the text is appended.
class Writer {
 public:
  explicit Writer(std::string& out, Layout layout = Layout::Compact)
      : out_(out), pretty_(layout == Layout::Pretty) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view key);

  Writer& null();
  Writer& boolean(bool b);
  Writer& u64(std::uint64_t n);
  Writer& i64(std::int64_t n);
  Writer& f64(double f);  // null when not finite
  Writer& f32(float f);   // null when not finite
  Writer& string(std::string_view s);
  Writer& value(const Value& v, KeyOrder order = KeyOrder::AsGiven);
  // A complete JSON text written by someone else (compact), inserted as one value.
  Writer& raw(std::string_view json);

  // The optional forms write null when the value is absent.
  Writer& opt_u64(std::optional<std::uint64_t> n) { return n ? u64(*n) : null(); }
  Writer& opt_i64(std::optional<std::int64_t> n) { return n ? i64(*n) : null(); }
  Writer& opt_f64(std::optional<double> f) { return f ? f64(*f) : null(); }
  Writer& opt_f32(std::optional<float> f) { return f ? f32(*f) : null(); }
  Writer& opt_string(const std::optional<std::string>& s) { return s ? string(*s) : null(); }
  Writer& opt_boolean(std::optional<bool> b) { return b ? boolean(*b) : null(); }

  std::string& out() { return out_; }

 private:
  void before_value();
  void newline();
  Writer& open(char bracket);
  Writer& close(char bracket);

  std::string& out_;
  bool pretty_;
  int depth_ = 0;
  bool has_items_ = false;  // the open container already holds a value
  bool after_key_ = false;  // a key was written; its value comes next
};

// The whole value as text.
std::string to_string(const Value& value, Layout layout = Layout::Compact,
                      KeyOrder order = KeyOrder::AsGiven);

}  // namespace pelmo_core::json
