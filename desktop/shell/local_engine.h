#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pelmo_desktop {

// Whether this process runs the in-process engine and API. Set once a start
// succeeded, never set back; every read and write holds `lock`.
struct Local {
  std::mutex lock;
  bool running = false;  // guarded by lock

  bool is_running() {
    std::lock_guard guard(lock);
    return running;
  }
};

// Whether the page on 127.0.0.1:4178, whose listener this process did not
// start, may be shown and granted: only when `owner`, the user of that
// listener (nothing when none listens), is the desktop's own user. Otherwise
// logs one warning, "another user's program (user {uid}) holds
// 127.0.0.1:4178; showing the connect page" or "no program of this user
// listens on 127.0.0.1:4178; showing the connect page".
bool local_listener_is_own(std::optional<std::uint32_t> owner);

// The user of the listener on 127.0.0.1:4178 now, from the kernel's socket table.
std::optional<std::uint32_t> local_listener_owner();

// Lets the page at an address call the device commands (tools::grant_server_page).
using GrantPage = std::function<void(std::string_view page_address)>;

// The command "use_local" and the menu's "Use the local engine": forgets the
// saved server (api and token) in desktop.json, starts the engine on
// 127.0.0.1:4178 unless this process already runs it, grants the local page
// while `local` is still held, and answers "http://127.0.0.1:4178/". Fails
// only when desktop.json cannot be saved; then nothing else happens. A start
// that fails is logged as a warning, and the page address is answered all the
// same when this user's own program listens there (a daemon, another copy of
// the desktop); otherwise nothing is granted and the answer is the connect
// page (local_listener_is_own). Blocks while the engine starts.
std::expected<std::string, std::string> use_local(Local& local, const GrantPage& grant);

}  // namespace pelmo_desktop
