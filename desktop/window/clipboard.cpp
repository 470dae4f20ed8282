#include "window/clipboard.h"

#include <cstring>

#include <gtk/gtk.h>

namespace pelmo_desktop::window {

namespace {

// The hint by which KDE's and other clipboard managers leave a password out of
// their history.
constexpr const char* kSecretHintTarget = "x-kde-passwordManagerHint";
constexpr std::string_view kSecretHintValue = "secret";
constexpr guint kSecretHintInfo = 1;

using Held = std::shared_ptr<const pelmo_core::SecretText>;

void serve(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
  const std::string& text = (*static_cast<Held*>(data))->view();
  if (info == kSecretHintInfo) {
    gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                           reinterpret_cast<const guchar*>(kSecretHintValue.data()),
                           static_cast<gint>(kSecretHintValue.size()));
  } else {
    gtk_selection_data_set_text(selection, text.data(), static_cast<gint>(text.size()));
  }
}

// The clipboard let go of our content (someone else took it, or it was emptied).
void release(GtkClipboard*, gpointer data) { std::unique_ptr<Held>(static_cast<Held*>(data)); }

GtkClipboard* desktop_clipboard() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return nullptr;
  return gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
}

struct TextRequest {
  std::move_only_function<void(std::optional<std::string_view>)> done;
};

void text_arrived(GtkClipboard*, const gchar* text, gpointer data) {
  std::unique_ptr<TextRequest> request(static_cast<TextRequest*>(data));
  if (text == nullptr) {
    request->done(std::nullopt);
    return;
  }
  const std::size_t length = std::strlen(text);
  request->done(std::string_view(text, length));
  // GTK made this buffer for the request and frees it when we return.
  pelmo_core::wipe(std::span(reinterpret_cast<std::uint8_t*>(const_cast<gchar*>(text)), length));
}

}  // namespace

std::expected<void, std::string> put_secret_text(std::shared_ptr<const pelmo_core::SecretText> text) {
  GtkClipboard* clipboard = desktop_clipboard();
  if (clipboard == nullptr) return std::unexpected(std::string("no display"));
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, 0);
  gtk_target_list_add(list, gdk_atom_intern_static_string(kSecretHintTarget), 0, kSecretHintInfo);
  gint count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  gtk_target_list_unref(list);
  auto held = std::make_unique<Held>(std::move(text));
  const bool taken =
      gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(count), serve, release, held.get());
  gtk_target_table_free(targets, count);
  if (!taken) return std::unexpected(std::string("the clipboard did not take the text"));
  held.release();  // the clipboard's now, until release() gets it back
  return {};
}

void read_text(std::move_only_function<void(std::optional<std::string_view>)> done) {
  GtkClipboard* clipboard = desktop_clipboard();
  if (clipboard == nullptr) {
    done(std::nullopt);
    return;
  }
  auto request = std::make_unique<TextRequest>(std::move(done));
  gtk_clipboard_request_text(clipboard, text_arrived, request.release());
}

void empty_clipboard() {
  GtkClipboard* clipboard = desktop_clipboard();
  if (clipboard == nullptr) return;
  // Taking the clipboard and letting it go leaves it without an owner, which
  // empties it also when another program holds it.
  gtk_clipboard_set_text(clipboard, "", 0);
  gtk_clipboard_clear(clipboard);
}

}  // namespace pelmo_desktop::window
