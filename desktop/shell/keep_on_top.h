#pragma once

#include <optional>
#include <string_view>

namespace pelmo_desktop {

// A size asked for in PELMO_ON_TOP, in logical pixels.
struct OnTopSize {
  double width = 0;
  double height = 0;
};

// Reads PELMO_ON_TOP's value as "{W}x{H}": split at the first lower-case "x",
// each side a plain decimal number (sign, digits, fraction, exponent; nothing
// around it). None when the value is not of that form.
std::optional<OnTopSize> parse_on_top(std::string_view value);

// Where the window stands: 16 pixels from the monitor's right edge and 60 from
// its bottom, in the desktop's logical coordinates; the monitor's own offset
// is not added. `monitor_width` and `monitor_height` are logical pixels.
struct OnTopPlace {
  double x = 0;
  double y = 0;
};
OnTopPlace on_top_place(OnTopSize size, double monitor_width, double monitor_height);

}  // namespace pelmo_desktop
