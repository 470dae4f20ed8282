/*
 * Switches the desktop to the engine on the local address and decides whether its page is granted.
 * use_local clears the saved server, then starts the engine under local.lock if this process does
 * not run it yet. When the start fails, the owner of the listening socket decides between the
 * local page and the connect page.
 */
#include "shell/local_engine.h"

#include "host/socket_owner.h"
#include "shell/in_process.h"
#include "base/ip.h"
#include "base/log.h"
#include "shell/main_window.h"
#include "client/remote.h"

namespace pelmo_desktop {

bool local_listener_is_own(std::optional<std::uint32_t> owner) {
  if (owner == pelmod::own_user()) return true;
  auto& log = pelmo_core::log::get("pelmo_desktop");
  if (owner) {
    log.warn("another user's program (user {}) holds {}; showing the connect page", *owner, kLocalApiAddress);
  } else {
    log.warn("no program of this user listens on {}; showing the connect page", kLocalApiAddress);
  }
  return false;
}

std::optional<std::uint32_t> local_listener_owner() {
  return pelmod::listener_owner(*pelmo_core::net::parse_socket_addr(kLocalApiAddress));
}

std::expected<std::string, std::string> use_local(Local& local, const GrantPage& grant) {
  {
    // Held from load to save, so another holder of this lock cannot write in between. The block
    // releases it before local.lock is taken.
    auto file = lock_remote_file();
    Remote remote = Remote::load();
    remote.api.clear();
    remote.token.clear();
    if (auto saved = remote.save(); !saved) return std::unexpected(saved.error());
  }
  std::lock_guard guard(local.lock);
  if (!local.running) {
    auto address = *pelmo_core::net::parse_socket_addr(kLocalApiAddress);
    auto& log = pelmo_core::log::get("pelmo_desktop");
    if (auto started = start_in_process(address)) {
      // Stays false after a failed start, so the next call tries again.
      local.running = true;
      log.info("local engine started on {}", kLocalApiAddress);
    } else {
      log.warn("not starting an engine ({}); using whatever listens on {}", started.error().message(), kLocalApiAddress);
      if (!local_listener_is_own(local_listener_owner())) return connect_page_address();
    }
  }
  grant(kLocalPageAddress);
  return std::string(kLocalPageAddress);
}

}  // namespace pelmo_desktop
