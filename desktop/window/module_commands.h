#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "window/command_call.h"

namespace pelmo_desktop::window {

class Windows;
class WebWindow;

// One admitted call of a framework module command, as its handler sees it.
struct ModuleCall {
  Windows& windows;
  const CommandCall& call;
  const pelmo_core::json::Value& args;  // the call's arguments, an object
  std::shared_ptr<WebWindow> window;    // the calling window; nullptr once it closed
};

// A module command's handler: runs on the GTK thread and gives the answer.
using ModuleHandler = CommandResult (*)(ModuleCall& call);

struct ModuleCommand {
  std::string_view name;  // the full "plugin:{module}|{command}" name
  ModuleHandler handler;
};

// The commands of each module (module_{name}.cpp).
std::span<const ModuleCommand> app_module();
std::span<const ModuleCommand> event_module();
std::span<const ModuleCommand> image_module();
std::span<const ModuleCommand> menu_module();
std::span<const ModuleCommand> path_module();
std::span<const ModuleCommand> resources_module();
std::span<const ModuleCommand> tray_module();
std::span<const ModuleCommand> webview_module();
std::span<const ModuleCommand> window_module();

// Every module command the layer answers, in ascending byte order of name.
std::vector<std::string_view> module_command_names();

// Answers `call` with its module's handler (true), or does nothing when no
// module has the command (false). GTK thread.
bool run_module_command(Windows& windows, CommandCall& call);

// Helpers the handlers share.
namespace module {
// "{key} is missing or not a text" style failures, as every module words them.
std::expected<std::string, std::string> text_arg(const pelmo_core::json::Value& args, std::string_view key);
std::expected<double, std::string> number_arg(const pelmo_core::json::Value& args, std::string_view key);
std::expected<std::uint32_t, std::string> id_arg(const pelmo_core::json::Value& args, std::string_view key);
// The compact JSON of a value.
std::string json(const pelmo_core::json::Value& value);
// A failure naming the command that has no meaning on this platform.
CommandResult unsupported(const ModuleCall& call, std::string_view why);
// The calling window, or the failure for a closed one.
std::expected<std::shared_ptr<WebWindow>, std::string> calling_window(const ModuleCall& call);
}  // namespace module

}  // namespace pelmo_desktop::window
