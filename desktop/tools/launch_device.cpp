/*
 * Carries one launch from the page's request to a running WinBox or a device window. launch_device
 * checks the page and ticket before any request, redeems the ticket on the blocking pool, checks
 * what came back, and lets the purpose choose start_winbox or open_web_window. Those two borrow
 * the kit, the password and the seams from its frame, which stays alive while it awaits them, and
 * go through on_main_thread for the clipboard or the window. A failed step ends the launch with
 * its text.
 */
#include "tools/launch_device.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "commands/shell_runtime.h"
#include "base/text.h"
#include "tools/account_words.h"
#include "tools/fill_script.h"
#include "tools/host_check.h"
#include "tools/main_thread.h"
#include "tools/program_start.h"
#include "tools/ticket_redemption.h"
#include "tools/tools_file.h"
#include "tools/tools_log.h"
#include "tools/winbox_search.h"
#include "common/url.h"
#include "base/wipe.h"

namespace pelmo_desktop::tools {

namespace {

constexpr std::size_t kTicketLength = 64;
// Counted in bytes, not characters: 65 two-byte letters make 130 and are refused.
constexpr std::size_t kMaxUserNameBytes = 128;

// Numbers the device windows of the process: "device-0", "device-1", ...
std::atomic<std::uint32_t> next_device_window{0};

bool is_ticket(std::string_view text) {
  return text.size() == kTicketLength &&
         std::ranges::all_of(text, [](char c) { return pelmo_core::text::hex_digit_value(c) >= 0; });
}

// Takes a decoded character, since U+0080 to U+009F are two bytes each in UTF-8 and a bytewise
// test would misread them.
bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

// A user name goes on WinBox's command line and into the device's form: it
// must not read as an option, nor carry a line break or another control.
bool is_safe_user_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxUserNameBytes || name.front() == '-') return false;
  // The loop has no step of its own: decode_utf8 moves `at` past each character, and bytes it
  // cannot decode refuse the name.
  for (std::size_t at = 0; at < name.size();) {
    auto c = pelmo_core::text::decode_utf8(name, at);
    if (!c || is_control(*c)) return false;
  }
  return true;
}

// The host as it stands in an address: an IPv6 address in square brackets.
std::string host_part(const std::string& address) {
  // Only an IPv6 address can hold a colon once is_valid_host has passed it, and unbracketed its
  // colons would read as a port: "::1" becomes "[::1]".
  return address.find(':') != std::string::npos ? fmt::format("[{}]", address) : address;
}

boost::asio::awaitable<TextOutcome> start_winbox(const LaunchKit& kit, const pelmo_core::SecretText& password,
                                                 const std::string& phrase, const LaunchSeams& seams) {
  // The program is looked up before the password is copied, so a missing WinBox leaves the
  // clipboard untouched.
  auto program = find_winbox(Tools::load().winbox_path);
  if (!program) co_return pelmo_core::fail(std::string(kWinboxNotFound));
  std::vector<std::string> args{kit.address};
  if (kit.username) args.push_back(*kit.username);
  const bool on_clipboard = !password.view().empty();
  if (on_clipboard) {
    const auto hold = seams.clipboard_hold;
    auto copied = co_await on_main_thread([&password, hold] { return copy_password(password.view(), hold); });
    if (!copied) co_return pelmo_core::fail(std::move(copied.error()));
  }
  if (auto started = start_program(*program, args); !started) {
    // Nothing will paste it: it leaves the clipboard now, not after the hold.
    // The copy is made on the main thread: a shared pointer moved into a
    // lambda in the co_await expression itself is released twice by g++ 12.
    if (on_clipboard) {
      co_await on_main_thread([&password] {
        clear_clipboard_now(std::make_shared<const pelmo_core::SecretText>(std::string(password.view())));
        return true;
      });
    }
    co_return pelmo_core::fail(fmt::format("Could not start {}: {}", program->string(), started.error()));
  }
  logger().info("WinBox started for {} ({}){}", kit.name, kit.address, kit.username ? " with a saved account" : "");
  if (on_clipboard) {
    co_return fmt::format("WinBox is opening {}{}. The password is on the clipboard for {} seconds: paste it into WinBox.",
                          kit.name, phrase, kClipboardHold.count());
  }
  co_return fmt::format("WinBox is opening {} at its login screen.", kit.name);
}

boost::asio::awaitable<TextOutcome> open_web_window(const LaunchKit& kit,
                                                    const std::optional<pelmo_core::SecretText>& password,
                                                    const std::string& phrase, const LaunchSeams& seams) {
  const std::string host = host_part(kit.address);
  DeviceWindow window;
  window.device_origin = fmt::format("http://{}", host);
  window.url = fmt::format("{}/", window.device_origin);
  if (auto valid = parse_url(window.url); !valid) co_return pelmo_core::fail(std::move(valid.error()));
  // fetch_add gives launches that run at the same time different labels; a window that then fails
  // to open leaves its number unused.
  window.label = fmt::format("device-{}", next_device_window.fetch_add(1));
  window.title = fmt::format("{} \u00b7 {}{}", kit.name, kit.address, kit.access == "read" ? " \u00b7 read-only" : "");
  if (kit.username && password) window.fill_script = fill_script(window.device_origin, *kit.username, password->view());
  auto opened = co_await on_main_thread([&window, &seams] { return seams.open_window(window); });
  // Released before the result is checked, so the script with the password goes on failure as well
  // as on success.
  window.fill_script.reset();
  if (!opened) co_return pelmo_core::fail(fmt::format("Could not open a window: {}", opened.error()));
  logger().info("web page window opened for {} ({})", kit.name, kit.address);
  if (!kit.username) co_return fmt::format("{} opened in its own window at its login page.", kit.name);
  co_return fmt::format("{} opened in its own window, signed in{}.", kit.name, phrase);
}

}  // namespace

boost::asio::awaitable<TextOutcome> launch_device(LaunchCall call, LaunchSeams seams) {
  auto page = parse_url(call.page_url);
  if (!page || (page->scheme != "http" && page->scheme != "https"))
    co_return pelmo_core::fail("Only the server's page can open devices.");
  if (!page->has_host()) co_return pelmo_core::fail("The page has no host.");
  std::string origin = page->origin();
  if (!is_ticket(call.ticket)) co_return pelmo_core::fail("That is not a launch ticket.");

  // Made before the co_await, whose temporaries g++ 12 moves byte by byte.
  auto redemption = on_blocking_pool(
      [origin = std::move(origin), ticket = std::move(call.ticket), bearer = std::move(call.bearer)]() mutable {
        return redeem_ticket(std::move(origin), std::move(ticket), std::move(bearer));
      });
  auto redeemed = co_await std::move(redemption);
  // Two layers can fail: the outer result is the blocking pool's, the inner one is redeem_ticket's
  // own.
  if (!redeemed) co_return pelmo_core::fail(std::move(redeemed.error()));
  if (!*redeemed) co_return pelmo_core::fail(std::move(redeemed->error()));
  // From here on the ticket is spent at the server, whatever happens next.
  LaunchKit kit = std::move(**redeemed);
  const std::optional<pelmo_core::SecretText> password = std::move(kit.password);
  // A moved-from optional still counts as holding a value, so the reset makes the kit passed on
  // below carry no password.
  kit.password.reset();

  if (!is_valid_host(kit.address))
    co_return pelmo_core::fail(fmt::format("{} is not an address that can be opened.", kit.address));
  if (kit.username && !is_safe_user_name(*kit.username))
    co_return pelmo_core::fail("The saved user name cannot be passed on safely.");
  // For user "admin" with "read" this is " as admin (the read-only account)", its leading space
  // letting the messages append it directly; without a user name it is empty.
  const std::string phrase =
      kit.username ? fmt::format(" as {} ({})", *kit.username, account_words(kit.access)) : std::string();

  // A named object, so that both branches of the choice below are lvalues and start_winbox gets a
  // reference without the password being copied.
  const pelmo_core::SecretText no_password;
  if (kit.purpose == "winbox") co_return co_await start_winbox(kit, password ? *password : no_password, phrase, seams);
  if (kit.purpose == "web") co_return co_await open_web_window(kit, password, phrase, seams);
  co_return pelmo_core::fail(fmt::format("Unknown launch: {}", kit.purpose));
}

}  // namespace pelmo_desktop::tools
