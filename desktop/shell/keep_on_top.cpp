/*
 * Reads a window size such as "400x300" and works out where that window stands near the monitor's
 * bottom-right corner. The form of each number is checked by hand before strtod converts it.
 */
#include "shell/keep_on_top.h"

#include <cstdlib>
#include <string>

namespace pelmo_desktop {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number in the plain syntax, the whole of `text` and nothing else.
std::optional<double> plain_number(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < text.size() && is_ascii_digit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_ascii_digit(text[i])) ++i, ++digits;
  }
  // Digits on both sides of the point count together, so "5." and ".5" pass while "." and an empty
  // side fail.
  if (digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent = 0;
    while (i < text.size() && is_ascii_digit(text[i])) ++i, ++exponent;
    if (exponent == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  // strtod needs a terminated string, which a view does not promise.
  std::string copy(text);
  return std::strtod(copy.c_str(), nullptr);
}

}  // namespace

std::optional<OnTopSize> parse_on_top(std::string_view value) {
  auto x = value.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  auto width = plain_number(value.substr(0, x));
  // A second "x" stays in this part, so "400x300x2" is refused.
  auto height = plain_number(value.substr(x + 1));
  if (!width || !height) return std::nullopt;
  return OnTopSize{*width, *height};
}

OnTopPlace on_top_place(OnTopSize size, double monitor_width, double monitor_height) {
  // A 400 x 300 window on a 1920 x 1080 monitor stands at 1504, 720. A window larger than the
  // monitor gets negative coordinates.
  return {monitor_width - size.width - 16, monitor_height - size.height - 60};
}

}  // namespace pelmo_desktop
