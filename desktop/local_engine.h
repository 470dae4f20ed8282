#pragma once

#include <expected>
#include <functional>
#include <mutex>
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

// Lets the page at an address call the device commands (tools::grant_server_page).
using GrantPage = std::function<void(std::string_view page_address)>;

// The command "use_local" and the menu's "Use the local engine": forgets the
// saved server (api and token) in desktop.json, starts the engine on
// 127.0.0.1:4178 unless this process already runs it, grants the local page
// while `local` is still held, and answers "http://127.0.0.1:4178/". Fails
// only when desktop.json cannot be saved; then nothing else happens. A start
// that fails is logged as a warning and the page address is answered all the
// same: whatever listens there is shown. Blocks while the engine starts.
std::expected<std::string, std::string> use_local(Local& local, const GrantPage& grant);

}  // namespace pelmo_desktop
