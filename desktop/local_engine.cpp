/*
 * Switches the desktop to the engine on this computer. The saved file is changed first, and its
 * lock is released before the engine's lock is taken, so the two are not held together here.
 */
#include "local_engine.h"

#include "in_process.h"
#include "base/ip.h"
#include "base/log.h"
#include "remote.h"

namespace pelmo_desktop {

std::expected<std::string, std::string> use_local(Local& local, const GrantPage& grant) {
  {
    auto file = lock_remote_file();
    Remote remote = Remote::load();
    // Only the address and the token are cleared; the recent list and the pins stay as loaded.
    remote.api.clear();
    remote.token.clear();
    if (auto saved = remote.save(); !saved) return std::unexpected(saved.error());
  }
  std::lock_guard guard(local.lock);
  if (!local.running) {
    auto address = *pelmo_core::net::parse_socket_addr(kLocalApiAddress);
    auto& log = pelmo_core::log::get("pelmo_desktop");
    if (auto started = start_in_process(address)) {
      local.running = true;
      log.info("local engine started on {}", kLocalApiAddress);
    } else {
      log.warn("not starting an engine ({}); using whatever listens on {}", started.error().message(), kLocalApiAddress);
    }
  }
  grant(kLocalPageAddress);
  return std::string(kLocalPageAddress);
}

}  // namespace pelmo_desktop
