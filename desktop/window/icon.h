#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtk/gtk.h>

namespace pelmo_desktop::window {

// An icon as the windows get it: four bytes per pixel (red, green, blue,
// alpha), the rows one after the other.
struct IconImage {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct IconSize {
  int width = 0;
  int height = 0;
};

// The size at which the default window icon is loaded: the system's large
// icon, with a dimension below 1 replaced by 32 on its own. X has no system
// icon metric (window managers scale what they get), so the system's answer
// is the common 32 x 32; tests pass other answers.
IconSize window_icon_size(IconSize reported = {32, 32});

// Decodes an image file's bytes (PNG, ICO, ...) and scales it to `size`.
// Fails with the decoder's text. Thread-safe (gdk-pixbuf, no widgets).
std::expected<IconImage, std::string> load_icon(std::span<const unsigned char> image, IconSize size);

// load_icon for the default window icon: a failure is logged as a warning
// ("failed to load the default window icon from the application icon
// resource: {}") and gives none.
std::optional<IconImage> default_window_icon(std::span<const unsigned char> image, IconSize size);

// Gives `window` the icon (GTK thread).
void set_window_icon(GtkWindow* window, const IconImage& icon);

// The icon as a pixbuf of its own; the caller holds the one reference.
GdkPixbuf* icon_pixbuf(const IconImage& icon);

}  // namespace pelmo_desktop::window
