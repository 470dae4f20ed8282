// plugin:event|*: named events between pages.
#include <array>

#include <fmt/format.h>

#include "json/writer.h"
#include "window/module_commands.h"
#include "window/module_state.h"
#include "window/windows.h"

namespace pelmo_desktop::window {

namespace {

using pelmo_core::json::Value;

// A text as a JavaScript string literal (JSON's form is one).
std::string js_string(std::string_view s) {
  std::string out;
  // The quotes and escapes come from the JSON writer, so a quote or a line break in `s` cannot end
  // the literal early.
  pelmo_core::json::append_string(out, s);
  return out;
}

CommandResult listen(ModuleCall& call) {
  auto event = module::text_arg(call.args, "event");
  if (!event) return std::unexpected(event.error());
  auto& state = call.windows.module_state();
  std::uint32_t id = state.next_listener++;
  // The listener is stored under the caller's window label, which emit_event later uses to find
  // the page to run the script in.
  state.listeners.push_back({id, call.call.caller.window_label, *event});
  return module::json(Value(id));
}

CommandResult unlisten(ModuleCall& call) {
  auto id = module::id_arg(call.args, "id");
  if (!id) return std::unexpected(id.error());
  // The label has to match as well as the id, so a page can remove only listeners registered under
  // its own window's label. An id without a match is still answered with null.
  std::erase_if(call.windows.module_state().listeners, [&](const EventListener& l) {
    return l.id == *id && l.window_label == call.call.caller.window_label;
  });
  return "null";
}

CommandResult emit(ModuleCall& call) {
  auto event = module::text_arg(call.args, "event");
  if (!event) return std::unexpected(event.error());
  // No target is passed, so listeners in every window are considered, the sender's own included.
  emit_event(call.windows, *event, module::json(call.args["payload"]));
  return "null";
}

// `target` is a window label. A label without listeners is no failure: nothing is delivered and
// the answer is null.
CommandResult emit_to(ModuleCall& call) {
  auto target = module::text_arg(call.args, "target");
  if (!target) return std::unexpected(target.error());
  auto event = module::text_arg(call.args, "event");
  if (!event) return std::unexpected(event.error());
  emit_event(call.windows, *event, module::json(call.args["payload"]), *target);
  return "null";
}

constexpr std::array<ModuleCommand, 4> event_commands = {{
    {"plugin:event|emit", emit},
    {"plugin:event|emit_to", emit_to},
    {"plugin:event|listen", listen},
    {"plugin:event|unlisten", unlisten},
}};

}  // namespace

void emit_event(Windows& windows, std::string_view event, std::string_view payload_json,
                std::optional<std::string_view> target) {
  // This is a reference to the shared list, so the clean-up below is lasting and not just for this
  // event.
  auto& listeners = windows.module_state().listeners;
  // Listeners of windows that have closed go now.
  std::erase_if(listeners, [&](const EventListener& l) { return !windows.find(l.window_label); });
  // After the clean-up each remaining label belongs to a window that was just found, which is why
  // the result of find is used below without a check.
  for (const EventListener& l : listeners) {
    if (l.event != event || (target && l.window_label != *target)) continue;
    // The payload is passed as a string literal that holds JSON, not as an object: {"a":1} reaches
    // __deliver as a text of seven characters. The chain of && makes the script do nothing in a
    // page that lacks the __PELMO__ object or its event part.
    windows.find(l.window_label)
        ->run_script(fmt::format("window.__PELMO__ && window.__PELMO__.event && "
                                 "window.__PELMO__.event.__deliver({}, {}, {});",
                                 l.id, js_string(event), js_string(payload_json)));
  }
}

std::span<const ModuleCommand> event_module() { return event_commands; }

}  // namespace pelmo_desktop::window
