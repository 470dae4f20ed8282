/*
 * Finds the handler of a module command by its full name, runs it and sends its result back
 * through the call. The modules' command lists are merged once, on first use, into one sorted map,
 * which both the name listing and the dispatch read. Handlers get their parsed arguments and the
 * calling window in a ModuleCall, and use the helpers at the end to check arguments and word
 * failures alike.
 */
#include "window/module_commands.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "json/reader.h"
#include "json/writer.h"
#include "window/windows.h"

namespace pelmo_desktop::window {

namespace {

const std::map<std::string_view, ModuleHandler>& table() {
  // The keys are views, so each module's names must live as long as the program. If two modules
  // gave the same name, emplace would keep the first.
  static const std::map<std::string_view, ModuleHandler> all = [] {
    std::map<std::string_view, ModuleHandler> t;
    for (auto module : {app_module(), event_module(), image_module(), menu_module(), path_module(),
                        resources_module(), tray_module(), webview_module(), window_module()})
      for (const ModuleCommand& command : module) t.emplace(command.name, command.handler);
    return t;
  }();
  return all;
}

}  // namespace

// The map iterates in key order, which gives the ascending order that the header promises.
std::vector<std::string_view> module_command_names() {
  std::vector<std::string_view> names;
  for (const auto& [name, handler] : table()) names.push_back(name);
  return names;
}

bool run_module_command(Windows& windows, CommandCall& call) {
  auto it = table().find(call.command);
  // Nothing has been replied at this point, so the call is still open for whoever asked.
  if (it == table().end()) return false;
  auto args = pelmo_core::json::parse(call.args_json);
  if (!args || !args->as_object()) {
    call.reply(std::unexpected(std::string("the arguments must be a JSON object")));
    return true;
  }
  // `args` is only borrowed by the ModuleCall, so it has to outlive the handler's run. The window
  // is looked up by label and may be null, which handlers that need one check with calling_window.
  ModuleCall module_call{windows, call, *args, windows.find(call.caller.window_label)};
  call.reply(it->second(module_call));
  return true;
}

namespace module {

std::expected<std::string, std::string> text_arg(const pelmo_core::json::Value& args, std::string_view key) {
  const std::string* s = args[key].as_string();
  if (!s) return std::unexpected(fmt::format("invalid args `{}`: a text is required", key));
  return *s;
}

std::expected<double, std::string> number_arg(const pelmo_core::json::Value& args, std::string_view key) {
  std::optional<double> n = args[key].as_f64();
  if (!n) return std::unexpected(fmt::format("invalid args `{}`: a number is required", key));
  return *n;
}

std::expected<std::uint32_t, std::string> id_arg(const pelmo_core::json::Value& args, std::string_view key) {
  std::optional<std::uint64_t> n = args[key].as_u64();
  // The range is checked before the cast, as 4294967296 would otherwise turn into the id 0.
  if (!n || *n > UINT32_MAX) return std::unexpected(fmt::format("invalid args `{}`: a resource id is required", key));
  return static_cast<std::uint32_t>(*n);
}

std::string json(const pelmo_core::json::Value& value) { return pelmo_core::json::to_string(value); }

CommandResult unsupported(const ModuleCall& call, std::string_view why) {
  return std::unexpected(fmt::format("{} is not supported here: {}", call.call.command, why));
}

std::expected<std::shared_ptr<WebWindow>, std::string> calling_window(const ModuleCall& call) {
  if (!call.window) return std::unexpected(fmt::format("the window {} is closed", call.call.caller.window_label));
  return call.window;
}

}  // namespace module

}  // namespace pelmo_desktop::window
