#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/wipe.h"

namespace pelmo_desktop::window {

// The desktop's clipboard (the CLIPBOARD selection of the default display).
// Every function here runs on the GTK main thread only.

// Makes `text` the clipboard's content as UTF-8 text, marked secret for
// clipboard managers and history ("x-kde-passwordManagerHint" = "secret"
// offered beside the text). The clipboard serves the text from this process
// until something else takes the clipboard or it is emptied; `text` is held
// until then. The failure is a short reason ("no display", ...).
std::expected<void, std::string> put_secret_text(std::shared_ptr<const pelmo_core::SecretText> text);

// Asks for the clipboard's text and calls `done` on the main thread with it, or
// with none when the clipboard holds no text. The text is wiped after `done`.
void read_text(std::move_only_function<void(std::optional<std::string_view>)> done);

// Empties the clipboard, whoever holds it.
void empty_clipboard();

}  // namespace pelmo_desktop::window
