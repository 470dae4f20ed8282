#pragma once

#include <optional>
#include <string>

namespace pelmo_test {

// What another program (xclip) reads from the clipboard for `target` (the
// text when empty); none when it gets nothing. The calling thread's GTK loop
// runs meanwhile, so a clipboard this process holds is served as the desktop's
// main loop serves it. Needs the DesktopSession and xclip.
std::optional<std::string> outside_clipboard(const std::string& target = {});

// True when xclip is there to read the clipboard with.
bool have_xclip();

}  // namespace pelmo_test
