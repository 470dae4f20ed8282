/*
 * Decides who answers a command call, with admission ahead of any handler. Each path that ends
 * here replies exactly once; otherwise the plugin handler or `dispatch` takes over the duty to
 * reply.
 */
#include "window/call_route.h"

#include <fmt/format.h>

namespace pelmo_desktop::window {

std::string command_not_found(std::string_view command) { return fmt::format("Command {} not found", command); }

void route_call(CommandCall call, const Admission& admission, const PluginHandler& plugins, const Dispatch& dispatch) {
  // Without an admission check nothing may run: fail closed.
  if (!admission) {
    call.reply(std::unexpected(fmt::format("Command {} not allowed by ACL", call.command)));
    return;
  }
  if (auto admitted = admission(call.caller, call.command); !admitted) {
    call.reply(std::unexpected(admitted.error()));
    return;
  }
  if (call.command.starts_with("plugin:")) {
    // Passed by reference: on false the call is still whole, so its reply can be used below.
    if (plugins && plugins(call)) return;
    call.reply(std::unexpected(command_not_found(call.command)));
    return;
  }
  if (!dispatch) {
    call.reply(std::unexpected(command_not_found(call.command)));
    return;
  }
  dispatch(std::move(call));
}

}  // namespace pelmo_desktop::window
