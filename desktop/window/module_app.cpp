// plugin:app|*: what the application is.
#include <array>

#include <fmt/format.h>
#include <webkit2/webkit2.h>

#include "version.h"
#include "window/module_commands.h"
#include "window/windows.h"

namespace pelmo_desktop::window {

namespace {

using pelmo_core::json::Value;

CommandResult bundle_type(ModuleCall&) {
  // The program is not run from an installer's bundle that it could name.
  return "null";
}

// Both steps can come back empty, either because no default GApplication is set or because it has
// no id; the fixed id is the answer then.
CommandResult identifier(ModuleCall&) {
  GApplication* app = g_application_get_default();
  const char* id = app ? g_application_get_application_id(app) : nullptr;
  return module::json(Value(std::string(id ? id : "org.pelmo.desktop")));
}

// GLib gives null when no application name and no program name is set, which the fixed name
// covers.
CommandResult name(ModuleCall&) {
  const char* n = g_get_application_name();
  return module::json(Value(std::string(n ? n : "Pelmo")));
}

// Handlers answer with JSON text, so even a plain string goes through module::json to get its
// quotes and escapes.
CommandResult version(ModuleCall&) { return module::json(Value(std::string(pelmod::kVersion))); }

CommandResult toolkit_version(ModuleCall&) {
  // The getters report the libraries loaded at run time, which can differ from the headers this
  // was compiled with.
  return module::json(Value(fmt::format("WebKitGTK {}.{}.{}, GTK {}.{}.{}", webkit_get_major_version(),
                                        webkit_get_minor_version(), webkit_get_micro_version(), gtk_get_major_version(),
                                        gtk_get_minor_version(), gtk_get_micro_version())));
}

// The literal is already valid JSON, so no Value is needed.
CommandResult supports_multiple_windows(ModuleCall&) { return "true"; }

// Application events (resume, and the like) do not happen on a desktop
// session; listeners are kept so that removing one works.
CommandResult register_listener(ModuleCall& call) {
  auto event = module::text_arg(call.args, "event");
  if (!event) return std::unexpected(event.error());
  auto& state = call.windows.module_state();
  // Listener ids come from the counter that also numbers images and menu entries, so one number is
  // not handed out for two of them.
  std::uint32_t id = state.next_resource++;
  state.app_listeners.emplace_back(*event, id);
  return module::json(Value(id));
}

CommandResult remove_listener(ModuleCall& call) {
  auto id = module::id_arg(call.args, "id");
  if (!id) return std::unexpected(id.error());
  auto& listeners = call.windows.module_state().app_listeners;
  // An id that no listener has removes nothing and is still answered with null, so removing twice
  // is harmless.
  std::erase_if(listeners, [&](const auto& l) { return l.second == *id; });
  return "null";
}

// The size must match the number of entries: with too few, the rest of the array would be filled
// with entries that have an empty name and a null handler, and these would reach the command
// table.
constexpr std::array<ModuleCommand, 8> app_commands = {{
    {"plugin:app|bundle_type", bundle_type},
    {"plugin:app|identifier", identifier},
    {"plugin:app|name", name},
    {"plugin:app|register_listener", register_listener},
    {"plugin:app|remove_listener", remove_listener},
    {"plugin:app|supports_multiple_windows", supports_multiple_windows},
    {"plugin:app|toolkit_version", toolkit_version},
    {"plugin:app|version", version},
}};

}  // namespace

std::span<const ModuleCommand> app_module() { return app_commands; }

}  // namespace pelmo_desktop::window
