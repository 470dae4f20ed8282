#pragma once

#include <expected>
#include <string>

namespace pelmo_desktop {

// Opens `url` in the user's default browser (or whatever handles its scheme)
// and does not wait for it. The address is not checked here: callers pass a
// finished one. The failure is "Could not open a browser: {}" with the reason.
std::expected<void, std::string> open_in_browser(const std::string& url);

}  // namespace pelmo_desktop
