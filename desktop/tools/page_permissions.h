#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "commands/grants.h"
#include "window/command_call.h"

namespace pelmo_desktop::tools {

// Adds a run-time capability to the running application: nothing on success,
// else the reason it was refused.
using AddCapability = std::function<std::expected<void, std::string>(const Capability&)>;

// The run-time capability for the n-th granted origin: "server-page-{n}",
// window "main", the shell's own pages and the origin's pages, the four
// commands a server's page may call.
Capability server_page_capability(std::size_t n, std::string_view origin);

// The origins granted so far, in the order they were accepted, behind one
// lock that is held around the whole grant (so before the authority's own).
class GrantedOrigins {
 public:
  // Grants the origin of `address` once: an address that does not parse or
  // has no host, or an origin granted before, does nothing. Logs the grant or
  // its refusal; a refused origin is not recorded, so the next call for it
  // tries again under the same number.
  void grant(std::string_view address, const AddCapability& add);

  std::vector<std::string> origins() const;

 private:
  mutable std::mutex lock_;
  std::vector<std::string> origins_;  // guarded by lock_
};

// The process's list of granted origins.
GrantedOrigins& granted_origins();

// Grants the page that window "main" is about to show its four commands,
// through the process's list. Callers: the set-up step with the start
// address, connect with the server's page address, use_local with the local
// daemon's page. Never fails to the caller.
void grant_server_page(PermissionAuthority& authority, std::string_view address);

// The own-page test of the commands that read and change where WinBox is:
// nothing for one of the shell's own pages, else the text the page gets.
std::expected<void, std::string> require_own_page(const window::Caller& caller);

}  // namespace pelmo_desktop::tools
