#include "json/numbers.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

namespace pelmo_core::json {
namespace {

// The longest integer form: 20 digits of 2^64 - 1, or a sign and 19 digits.
constexpr std::size_t kIntChars = 20;

// Digits written straight into the text's spare room, without a buffer between.
template <class I>
void append_int(std::string& out, I value) {
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + kIntChars, [at, value](char* text, std::size_t size) {
    return static_cast<std::size_t>(std::to_chars(text + at, text + size, value).ptr - text);
  });
}

// Lays out shortest digits per the plain/exponent rule. `plain_max` is the
// decimal exponent (number of integer digits) up to which plain notation is
// used, `plain_min` the exponent above which small numbers stay plain.
template <class F>
void append_float(std::string& out, F value, int plain_min, int plain_max) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (std::signbit(value)) out += '-';
  if (value == 0) {
    out += "0.0";
    return;
  }
  // Shortest round-trip digits in the form d[.ddd]e±x.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t e_pos = sci.find('e');
  char digit_buf[24];
  std::size_t n = 0;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digit_buf[n++] = c;
  const std::string_view digits(digit_buf, n);
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);

  // kk: the number lies in [10^(kk-1), 10^kk).
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;
  if (length <= kk && kk <= plain_max) {
    // 1234e7 -> 12340000000.0
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (0 < kk && kk <= plain_max) {
    // 1234e-2 -> 12.34
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (plain_min < kk && kk <= 0) {
    // 1234e-6 -> 0.001234
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // 1e30, 1234e30 -> 1.234e33
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    append_int(out, kk - 1);
  }
}

}  // namespace

void append_f64(std::string& out, double value) { append_float(out, value, -5, 16); }

void append_f32(std::string& out, float value) { append_float(out, value, -6, 13); }

void append_u64(std::string& out, std::uint64_t value) { append_int(out, value); }

void append_i64(std::string& out, std::int64_t value) { append_int(out, value); }

std::string format_f64(double value) {
  std::string out;
  append_f64(out, value);
  return out;
}

std::string format_f32(float value) {
  std::string out;
  append_f32(out, value);
  return out;
}

}  // namespace pelmo_core::json
