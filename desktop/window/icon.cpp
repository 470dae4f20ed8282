/*
 * Turns the bytes of an image file into tightly packed RGBA pixels, and turns such pixels back
 * into a pixbuf that a GTK window can use. Decoding and scaling happen in load_icon, and
 * default_window_icon wraps it so that a failure ends as a log line and an empty result. In the
 * other direction icon_pixbuf copies the pixels, and set_window_icon hands that copy to the
 * window.
 */
#include "window/icon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>

#include "base/log.h"

namespace pelmo_desktop::window {

// Each dimension is replaced on its own: {0, 48} gives {32, 48}.
IconSize window_icon_size(IconSize reported) {
  return {reported.width < 1 ? 32 : reported.width, reported.height < 1 ? 32 : reported.height};
}

std::expected<IconImage, std::string> load_icon(std::span<const unsigned char> image, IconSize size) {
  if (size.width < 1 || size.height < 1) return std::unexpected("the icon size is not positive");
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, image.data(), image.size(), &error) != 0;
  // The loader has to be closed before its last reference goes, even after a failed write. A
  // GError that is already set must not be passed again, so after a failed write the close gets no
  // error slot and the write's message is kept.
  ok = gdk_pixbuf_loader_close(loader, ok ? &error : nullptr) != 0 && ok;
  GdkPixbuf* decoded = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (!decoded) {
    std::string message = error ? error->message : "the image could not be decoded";
    g_clear_error(&error);
    g_object_unref(loader);
    return std::unexpected(message);
  }
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(decoded, size.width, size.height, GDK_INTERP_BILINEAR);
  // `decoded` belongs to the loader, so the loader may go only now that `scaled` is a pixbuf of
  // its own.
  g_object_unref(loader);
  if (!scaled) return std::unexpected("the icon could not be scaled");
  // Adding alpha makes a second pixbuf, while an image that has alpha is used as it is; the two
  // cases are told apart again when the references are dropped.
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(scaled) ? scaled : gdk_pixbuf_add_alpha(scaled, FALSE, 0, 0, 0);
  IconImage icon;
  icon.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
  icon.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
  int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  icon.rgba.resize(std::size_t{icon.width} * icon.height * 4);
  // The pixbuf's rows may be padded, so they are copied one by one into rows of width * 4 bytes:
  // at 32 x 32, row 2 starts at byte 256 of the result.
  for (std::uint32_t row = 0; row < icon.height; ++row)
    std::memcpy(icon.rgba.data() + std::size_t{row} * icon.width * 4, pixels + std::size_t(row) * stride,
                std::size_t{icon.width} * 4);
  if (rgba != scaled) g_object_unref(rgba);
  g_object_unref(scaled);
  return icon;
}

std::optional<IconImage> default_window_icon(std::span<const unsigned char> image, IconSize size) {
  auto icon = load_icon(image, size);
  if (icon) return std::move(*icon);
  pelmo_core::log::get("pelmo_desktop")
      .warn("failed to load the default window icon from the application icon resource: {}", icon.error());
  return std::nullopt;
}

GdkPixbuf* icon_pixbuf(const IconImage& icon) {
  // g_bytes_new copies the pixels, and the pixbuf keeps its own reference to the bytes, so the
  // result does not depend on `icon` staying alive.
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

void set_window_icon(GtkWindow* window, const IconImage& icon) {
  GdkPixbuf* pixbuf = icon_pixbuf(icon);
  gtk_window_set_icon(window, pixbuf);
  g_object_unref(pixbuf);
}

}  // namespace pelmo_desktop::window
