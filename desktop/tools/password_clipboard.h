#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/wipe.h"

namespace pelmo_desktop::tools {

// How long a launch's password stays on the clipboard.
inline constexpr std::chrono::seconds kClipboardHold{30};

// Puts `password` on the clipboard, marked secret so that clipboard managers
// keep it out of their history, and has clear_clipboard_later take it off
// after `hold`. Fails with "clipboard: {}" and starts nothing. The clipboard
// and the clearer share the one copy made here, wiped when both let it go.
// GTK main thread only.
std::expected<void, std::string> copy_password(std::string_view password,
                                               std::chrono::milliseconds hold = kClipboardHold);

// After `hold`, empties the clipboard if it still holds `copy` byte for byte;
// anything else there (the user's, a later launch's) is left alone. Reports
// nothing. A timer of the main loop, not a thread: the clipboard belongs to
// the main thread. GTK main thread only.
void clear_clipboard_later(std::shared_ptr<const pelmo_core::SecretText> copy, std::chrono::milliseconds hold);

// The same at once: empties the clipboard if it still holds `copy`, for a
// password whose program did not start. GTK main thread only.
void clear_clipboard_now(std::shared_ptr<const pelmo_core::SecretText> copy);

}  // namespace pelmo_desktop::tools
