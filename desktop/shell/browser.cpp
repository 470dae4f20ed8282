/*
 * Hands an address to the desktop's default handler through GIO and turns a failure into text.
 */
#include "shell/browser.h"

#include <fmt/format.h>
#include <gio/gio.h>

namespace pelmo_desktop {

std::expected<void, std::string> open_in_browser(const std::string& url) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
  // Copied before the error is cleared, because the message belongs to it.
  std::string reason = error != nullptr ? error->message : "no program opens this address";
  g_clear_error(&error);
  return std::unexpected(fmt::format("Could not open a browser: {}", reason));
}

}  // namespace pelmo_desktop
