/*
 * Turns streamed calls or whole value trees into JSON text appended to the caller's string.
 * Scalars and opening brackets pass through before_value(), which settles the comma and line
 * break; has_items_ then tells the next call whether a comma is due. key() places its own
 * separator and raises after_key_, so that the value after it adds none. value() walks a tree
 * recursively through these same methods, and to_string() runs it on a fresh string.
 */
#include "json/writer.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "json/numbers.h"
#include "json/value.h"
#include "base/text.h"

namespace pelmo_core::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// What a byte of a text needs: nothing (it is copied in a run with its
// neighbours), an escape, or a look at the UTF-8 it belongs to.
enum Care : std::uint8_t { kPlain = 0, kEscape = 1, kMultibyte = 2 };

// Built at compile time, so the scan in append_escaped() costs one lookup per byte. 0x7f stays
// plain, as JSON lets it stand unescaped.
constexpr std::array<std::uint8_t, 256> kCare = [] {
  std::array<std::uint8_t, 256> care{};
  for (int c = 0; c < 0x20; ++c) care[c] = kEscape;
  care['"'] = kEscape;
  care['\\'] = kEscape;
  for (int c = 0x80; c < 0x100; ++c) care[c] = kMultibyte;
  return care;
}();

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\t': out += "\\t"; break;
    case '\n': out += "\\n"; break;
    case '\f': out += "\\f"; break;
    case '\r': out += "\\r"; break;
    default: {
      const char unicode[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
      out.append(unicode, sizeof unicode);
    }
  }
}

// `s` quoted and escaped, in one pass over valid UTF-8; false (with `out`
// unchanged) when `s` is not valid UTF-8.
bool append_escaped(std::string& out, std::string_view s) {
  const std::size_t start = out.size();
  out.reserve(start + s.size() + 2);
  out += '"';
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
  bool checked = false;  // the bytes from the first multibyte one on are known to be UTF-8
  std::size_t run = 0;   // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    const std::uint8_t care = kCare[bytes[i]];
    if (care == kPlain) continue;
    if (care == kMultibyte) {
      // Everything before is ASCII, so the rest starts on a character.
      if (!checked && !text::is_utf8(s.substr(i))) {
        // Takes back the quotation mark and any runs and escapes already appended, so the caller
        // can start again from the same place.
        out.resize(start);
        return false;
      }
      // The check covered all the rest of the text, so later multibyte bytes need no second one
      // and the pass stays linear.
      checked = true;
      continue;
    }
    // Copies the plain bytes before the escape and restarts the run after it. For a"b the escape
    // at index 1 copies a, sets run to 2, and the final append copies b.
    out.append(s.data() + run, i - run);
    run = i + 1;
    append_escape(out, bytes[i]);
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
  return true;
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  // The second result is not looked at: this relies on to_utf8_lossy() giving valid UTF-8, as a
  // second refusal would append nothing.
  if (!append_escaped(out, s)) append_escaped(out, text::to_utf8_lossy(s));
}

void Writer::newline() {
  out_ += '\n';
  out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
}

void Writer::before_value() {
  // key() has already written the comma and colon. The flag is cleared at once, or the next
  // element would lose its separator.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_) out_ += ',';
  // At depth 0 there is no break, so pretty text does not begin with a line feed.
  if (pretty_ && depth_ > 0) newline();
}

Writer& Writer::open(char bracket) {
  before_value();
  out_ += bracket;
  ++depth_;
  // One flag serves all levels without a stack: opening clears it, and closing sets it because the
  // closed container is itself an item of its parent. In [[],1] the inner close sets it, so 1 gets
  // its comma.
  has_items_ = false;
  return *this;
}

Writer& Writer::close(char bracket) {
  // The depth drops first, so the bracket lines up with the line that opened it. An empty
  // container still has has_items_ false and closes on the same line.
  --depth_;
  if (pretty_ && has_items_) newline();
  out_ += bracket;
  has_items_ = true;
  return *this;
}

Writer& Writer::begin_object() { return open('{'); }
Writer& Writer::end_object() { return close('}'); }
Writer& Writer::begin_array() { return open('['); }
Writer& Writer::end_array() { return close(']'); }

Writer& Writer::key(std::string_view key) {
  if (has_items_) out_ += ',';
  if (pretty_) newline();
  append_string(out_, key);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  has_items_ = true;
  return *this;
}

Writer& Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  has_items_ = true;
  return *this;
}

Writer& Writer::u64(std::uint64_t n) {
  before_value();
  append_u64(out_, n);
  has_items_ = true;
  return *this;
}

Writer& Writer::i64(std::int64_t n) {
  before_value();
  append_i64(out_, n);
  has_items_ = true;
  return *this;
}

Writer& Writer::f64(double f) {
  before_value();
  append_f64(out_, f);
  has_items_ = true;
  return *this;
}

Writer& Writer::f32(float f) {
  before_value();
  append_f32(out_, f);
  has_items_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  append_string(out_, s);
  has_items_ = true;
  return *this;
}

Writer& Writer::raw(std::string_view json) {
  before_value();
  // Copied byte for byte, neither checked nor indented again.
  out_ += json;
  has_items_ = true;
  return *this;
}

Writer& Writer::value(const Value& v, KeyOrder order) {
  switch (v.kind()) {
    case Value::Kind::Null: return null();
    // The dereferences in this switch hold because kind() has just named the alternative stored.
    case Value::Kind::Bool: return boolean(*v.as_bool());
    case Value::Kind::Number: {
      const Number& n = *v.as_number();
      switch (n.kind) {
        case Number::Kind::U64: return u64(n.u);
        case Number::Kind::I64: return i64(n.i);
        case Number::Kind::F64: return f64(n.f);
      }
      return *this;
    }
    case Value::Kind::String: return string(*v.as_string());
    case Value::Kind::Array:
      begin_array();
      for (const Value& item : *v.as_array()) value(item, order);
      return end_array();
    case Value::Kind::Object: {
      begin_object();
      const Object& members = *v.as_object();
      if (order == KeyOrder::Sorted) {
        // Sorts pointers, leaving the tree untouched. The sort is stable, so repeated keys keep
        // their document order and the last one stays last, the one find() would return.
        std::vector<const Member*> sorted;
        sorted.reserve(members.size());
        for (const Member& m : members) sorted.push_back(&m);
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const Member* a, const Member* b) { return a->key < b->key; });
        for (const Member* m : sorted) key(m->key).value(m->value, order);
      } else {
        for (const Member& m : members) key(m.key).value(m.value, order);
      }
      return end_object();
    }
  }
  return *this;
}

std::string to_string(const Value& value, Layout layout, KeyOrder order) {
  std::string out;
  Writer(out, layout).value(value, order);
  return out;
}

}  // namespace pelmo_core::json
