#pragma once

#include <functional>

#include "window/command_call.h"

namespace pelmo_desktop::window {

// Answers a "plugin:" command when one of the layer's modules has a handler
// for it (true), else leaves the call untouched (false).
using PluginHandler = std::function<bool(CommandCall& call)>;

// Takes one call to its end, in this order: the admission check (a refusal
// text answers the call); a "plugin:" command goes to `plugins` ("Command {}
// not found" when none has it); any other command to the shell's `dispatch`
// ("Command {} not found" when there is none). Empty functions count as
// absent; a missing admission check refuses every call.
void route_call(CommandCall call, const Admission& admission, const PluginHandler& plugins, const Dispatch& dispatch);

// "Command {} not found" for `command`.
std::string command_not_found(std::string_view command);

}  // namespace pelmo_desktop::window
