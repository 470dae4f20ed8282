/*
 * Each copied password travels as one shared secret: the clipboard gets it first, and a one-shot
 * main-loop timer then holds a reference to it. When the timer ends, clear_clipboard_now reads the
 * clipboard back and compares before emptying.
 */
#include "tools/password_clipboard.h"

#include <optional>

#include <fmt/format.h>
#include <glib.h>

#include "window/clipboard.h"

namespace pelmo_desktop::tools {

namespace {

using Copy = std::shared_ptr<const pelmo_core::SecretText>;

gboolean hold_ended(gpointer data) {
  clear_clipboard_now(*static_cast<Copy*>(data));
  return G_SOURCE_REMOVE;
}

void drop_copy(gpointer data) { std::unique_ptr<Copy>(static_cast<Copy*>(data)); }

}  // namespace

std::expected<void, std::string> copy_password(std::string_view password, std::chrono::milliseconds hold) {
  auto copy = std::make_shared<const pelmo_core::SecretText>(std::string(password));
  if (auto put = window::put_secret_text(copy); !put) return std::unexpected(fmt::format("clipboard: {}", put.error()));
  clear_clipboard_later(std::move(copy), hold);
  return {};
}

void clear_clipboard_now(Copy copy) {
  window::read_text([copy = std::move(copy)](std::optional<std::string_view> text) {
    if (text && *text == copy->view()) window::empty_clipboard();
  });
}

void clear_clipboard_later(std::shared_ptr<const pelmo_core::SecretText> copy, std::chrono::milliseconds hold) {
  // GLib carries one untyped pointer, so the shared_ptr is boxed on the heap. After release() the
  // timer owns the box, and drop_copy frees it when the source goes, fired or not.
  auto held = std::make_unique<Copy>(std::move(copy));
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(hold.count()), hold_ended, held.release(), drop_copy);
}

}  // namespace pelmo_desktop::tools
