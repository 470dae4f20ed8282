// plugin:menu|*: menus that pages make, kept as data and turned into GTK
// menus when shown (a popup, or a window's menu bar). A chosen item is sent
// to the pages as the event "menu" with the item's id.
#include <algorithm>
#include <array>
#include <functional>

#include <fmt/format.h>

#include "window/module_commands.h"
#include "window/module_state.h"
#include "window/web_window.h"
#include "window/windows.h"

namespace pelmo_desktop::window {

namespace {

using pelmo_core::json::Value;

// The spelling must match exactly. When a menu is shown, "Check", "Menu", "Submenu" and the
// predefined separator get special widgets, and the other kinds share the ordinary menu item.
constexpr std::array<std::string_view, 6> kinds = {"Menu", "Submenu", "MenuItem", "Check", "Icon", "Predefined"};

// Looks up the menu entry whose id is in the argument `key`. An id that names an image fails like
// an unknown one. The pointer leads into the resource table, so changes through it are lasting,
// and it must not be used once the entry is erased.
std::expected<MenuEntry*, std::string> entry(ModuleCall& c, std::string_view key = "rid") {
  auto rid = module::id_arg(c.args, key);
  if (!rid) return std::unexpected(rid.error());
  auto& resources = c.windows.module_state().resources;
  auto it = resources.find(*rid);
  if (it == resources.end() || !std::holds_alternative<MenuEntry>(it->second))
    return std::unexpected(fmt::format("no menu item with the id {}", *rid));
  return &std::get<MenuEntry>(it->second);
}

std::uint32_t add(ModuleState& state, MenuEntry e) {
  std::uint32_t rid = state.next_resource++;
  // An entry without an id of its own gets its resource number as text, so rid 12 becomes "12".
  // This is why the number is drawn first.
  if (e.id.empty()) e.id = std::to_string(rid);
  state.resources.emplace(rid, std::move(e));
  return rid;
}

// The answer for a new entry: its number, which commands take as `rid`, and its id, which the
// "menu" event reports.
Value pair(std::uint32_t rid, const MenuEntry& e) { return Value::array({Value(rid), Value(e.id)}); }

// Reads `items` as numbers of existing menu entries, keeping order and duplicates. One bad entry
// fails the whole list, so callers change their menu either with all items or not at all.
std::expected<std::vector<std::uint32_t>, std::string> items_arg(ModuleCall& c) {
  const pelmo_core::json::Array* list = c.args["items"].as_array();
  if (!list) return std::unexpected(std::string("invalid args `items`: a list of menu item ids is required"));
  std::vector<std::uint32_t> out;
  auto& resources = c.windows.module_state().resources;
  for (const Value& v : *list) {
    std::optional<std::uint64_t> rid = v.as_u64();
    if (!rid || !resources.contains(static_cast<std::uint32_t>(*rid)) ||
        !std::holds_alternative<MenuEntry>(resources.at(static_cast<std::uint32_t>(*rid))))
      return std::unexpected(std::string("invalid args `items`: a list of menu item ids is required"));
    out.push_back(static_cast<std::uint32_t>(*rid));
  }
  return out;
}

CommandResult menu_new(ModuleCall& c) {
  auto kind = module::text_arg(c.args, "kind");
  if (!kind) return std::unexpected(kind.error());
  if (std::find(kinds.begin(), kinds.end(), *kind) == kinds.end()) return std::unexpected(fmt::format("unknown menu kind {}", *kind));
  const Value& o = c.args["options"];
  MenuEntry e;
  e.kind = *kind;
  if (const std::string* id = o["id"].as_string()) e.id = *id;
  if (const std::string* text = o["text"].as_string()) e.text = *text;
  // Read after `text`, so it wins when both are given. on_choice and build_item recognize a
  // predefined item by this name, for example "Copy" or "Separator".
  if (const std::string* item = o["item"].as_string()) e.text = *item;  // the predefined item's name
  if (auto enabled = o["enabled"].as_bool()) e.enabled = *enabled;
  if (auto checked = o["checked"].as_bool()) e.checked = *checked;
  if (const std::string* acc = o["accelerator"].as_string()) e.accelerator = *acc;
  if (o["items"].as_array()) {
    pelmo_core::json::Value items_only = Value::object({{"items", o["items"]}});
    ModuleCall inner{c.windows, c.call, items_only, c.window};
    auto items = items_arg(inner);
    if (!items) return std::unexpected(items.error());
    e.items = std::move(*items);
  }
  auto& state = c.windows.module_state();
  std::uint32_t rid = add(state, std::move(e));
  // Read back from the table because `e` has been moved from, and because add may have filled in
  // the id.
  return module::json(pair(rid, std::get<MenuEntry>(state.resources.at(rid))));
}

CommandResult create_default(ModuleCall& c) {
  auto& state = c.windows.module_state();
  // Built from the inside out, since a menu refers to its children by numbers that must exist
  // first. With the counter at 1, the four edit items get 1 to 4, the submenu 5 and the menu 6,
  // and the answer is [6,"6"].
  std::vector<std::uint32_t> edit;
  for (std::string_view item : {"Cut", "Copy", "Paste", "SelectAll"})
    edit.push_back(add(state, MenuEntry{"Predefined", "", std::string(item), true, false, "", {}}));
  std::uint32_t sub = add(state, MenuEntry{"Submenu", "", "Edit", true, false, "", std::move(edit)});
  std::uint32_t rid = add(state, MenuEntry{"Menu", "", "", true, false, "", {sub}});
  return module::json(pair(rid, std::get<MenuEntry>(state.resources.at(rid))));
}

// Shared by append, prepend and insert: no position means the end. All arguments are checked
// before the menu is touched.
CommandResult insert_items(ModuleCall& c, std::optional<std::size_t> at) {
  auto menu = entry(c);
  if (!menu) return std::unexpected(menu.error());
  auto items = items_arg(c);
  if (!items) return std::unexpected(items.error());
  // A position past the end is clamped rather than refused: with three items, position 10 inserts
  // at 3.
  std::size_t pos = at ? std::min(*at, (*menu)->items.size()) : (*menu)->items.size();
  (*menu)->items.insert((*menu)->items.begin() + static_cast<std::ptrdiff_t>(pos), items->begin(), items->end());
  return "null";
}

CommandResult append(ModuleCall& c) { return insert_items(c, std::nullopt); }
// The new items keep their order among themselves: prepending [8, 9] to [3] gives [8, 9, 3].
CommandResult prepend(ModuleCall& c) { return insert_items(c, 0); }
CommandResult insert(ModuleCall& c) {
  auto position = module::id_arg(c.args, "position");
  if (!position) return std::unexpected(position.error());
  return insert_items(c, *position);
}

CommandResult remove(ModuleCall& c) {
  auto menu = entry(c);
  if (!menu) return std::unexpected(menu.error());
  auto item = module::id_arg(c.args, "item");
  if (!item) return std::unexpected(item.error());
  // Removes every occurrence of the number from this menu, and does nothing when there is none.
  // The entry itself stays in the resource table and can be put into a menu again.
  std::erase((*menu)->items, *item);
  return "null";
}

CommandResult remove_at(ModuleCall& c) {
  auto menu = entry(c);
  if (!menu) return std::unexpected(menu.error());
  auto position = module::id_arg(c.args, "position");
  if (!position) return std::unexpected(position.error());
  // A position past the end is not a failure; null tells the page that nothing was removed.
  if (*position >= (*menu)->items.size()) return "null";
  std::uint32_t removed = (*menu)->items[*position];
  (*menu)->items.erase((*menu)->items.begin() + *position);
  // Only the number is answered, without the id or kind, and the entry itself stays in the
  // resource table.
  return module::json(Value(removed));
}

CommandResult items(ModuleCall& c) {
  auto menu = entry(c);
  if (!menu) return std::unexpected(menu.error());
  pelmo_core::json::Array list;
  auto& resources = c.windows.module_state().resources;
  // Children whose resource has been closed are left out, so the list can be shorter than the
  // stored one and its indexes can differ from the positions that insert and remove_at use.
  for (std::uint32_t rid : (*menu)->items)
    if (auto it = resources.find(rid); it != resources.end() && std::holds_alternative<MenuEntry>(it->second))
      list.push_back(Value::array({Value(rid), Value(std::get<MenuEntry>(it->second).kind)}));
  return module::json(Value(std::move(list)));
}

CommandResult get(ModuleCall& c) {
  auto menu = entry(c);
  if (!menu) return std::unexpected(menu.error());
  auto id = module::text_arg(c.args, "id");
  if (!id) return std::unexpected(id.error());
  auto& resources = c.windows.module_state().resources;
  // Looks at the direct children only, not inside submenus, and the first match wins when several
  // share an id. The answer has the form [rid, kind], or null when nothing matches.
  for (std::uint32_t rid : (*menu)->items)
    if (auto it = resources.find(rid); it != resources.end() && std::holds_alternative<MenuEntry>(it->second) &&
                                       std::get<MenuEntry>(it->second).id == *id)
      return module::json(Value::array({Value(rid), Value(std::get<MenuEntry>(it->second).kind)}));
  return "null";
}

CommandResult text(ModuleCall& c) {
  auto e = entry(c);
  if (!e) return std::unexpected(e.error());
  return module::json(Value((*e)->text));
}

// Changes the stored entry only. GTK items copy the label when they are built, so a menu bar
// already on a window keeps its old text until a menu is set again.
CommandResult set_text(ModuleCall& c) {
  auto e = entry(c);
  if (!e) return std::unexpected(e.error());
  auto t = module::text_arg(c.args, "text");
  if (!t) return std::unexpected(t.error());
  (*e)->text = *t;
  return "null";
}

CommandResult item_is_enabled(ModuleCall& c) {
  auto e = entry(c);
  if (!e) return std::unexpected(e.error());
  return module::json(Value((*e)->enabled));
}

CommandResult set_enabled(ModuleCall& c) {
  auto e = entry(c);
  if (!e) return std::unexpected(e.error());
  // Only a real JSON bool is accepted; 0, 1 or a text fails and leaves the entry as it was.
  auto enabled = c.args["enabled"].as_bool();
  if (!enabled) return std::unexpected(std::string("invalid args `enabled`: a bool is required"));
  (*e)->enabled = *enabled;
  return "null";
}

CommandResult is_checked(ModuleCall& c) {
  auto e = entry(c);
  if (!e) return std::unexpected(e.error());
  // Refused for other kinds, because `checked` is shown and updated only for check items.
  if ((*e)->kind != "Check") return std::unexpected(std::string("the menu item is not a check item"));
  return module::json(Value((*e)->checked));
}

// As with set_text, this reaches only the stored entry, not the widgets already built from it.
CommandResult set_checked(ModuleCall& c) {
  auto e = entry(c);
  if (!e) return std::unexpected(e.error());
  if ((*e)->kind != "Check") return std::unexpected(std::string("the menu item is not a check item"));
  auto checked = c.args["checked"].as_bool();
  if (!checked) return std::unexpected(std::string("invalid args `checked`: a bool is required"));
  (*e)->checked = *checked;
  return "null";
}

CommandResult set_accelerator(ModuleCall& c) {
  auto e = entry(c);
  if (!e) return std::unexpected(e.error());
  const Value& acc = c.args["accelerator"];
  // Null clears the accelerator and a text replaces it; anything else fails before the entry is
  // changed.
  if (!acc.is_null() && !acc.as_string()) return std::unexpected(std::string("invalid args `accelerator`: a text is required"));
  (*e)->accelerator = acc.is_null() ? "" : *acc.as_string();
  return "null";
}

CommandResult set_icon(ModuleCall& c) {
  auto e = entry(c);
  if (!e) return std::unexpected(e.error());
  if ((*e)->kind != "Icon") return std::unexpected(std::string("the menu item is not an icon item"));
  return "null";
}

// Menus nest at most this deep when shown, so a menu that a page made to
// hold itself cannot recurse for ever.
constexpr int kMaxMenuDepth = 16;

// Declared ahead because build_item and fill call each other for nested menus.
void fill(GtkWidget* shell, Windows& windows, const MenuEntry& menu, std::shared_ptr<WebWindow> target, int depth);

// What a shown menu item does when chosen.
struct Choice {
  // Weak, so that a widget still on screen does not reach for the windows after they are gone;
  // on_choice checks both the lock and the pointer inside.
  std::weak_ptr<Windows*> windows;
  std::uint32_t rid;
  // A copy, so the event can still be sent when the entry was closed while its menu was on screen.
  std::string id;
  std::string predefined;  // the predefined item's name; empty for the page's own items
  // Weak, so a menu bar held by a window does not in turn keep that window alive.
  std::weak_ptr<WebWindow> target;
};

void on_choice(GtkMenuItem* item, gpointer data) {
  auto* choice = static_cast<Choice*>(data);
  auto owner = choice->windows.lock();
  if (!owner || !*owner) return;
  Windows& windows = **owner;
  // Predefined items act on the page's web view directly and send no "menu" event. A name outside
  // the table, or a window that has closed, makes the choice do nothing.
  if (!choice->predefined.empty()) {
    static constexpr std::array<std::pair<std::string_view, const char*>, 4> edits = {
        {{"Cut", WEBKIT_EDITING_COMMAND_CUT},
         {"Copy", WEBKIT_EDITING_COMMAND_COPY},
         {"Paste", WEBKIT_EDITING_COMMAND_PASTE},
         {"SelectAll", WEBKIT_EDITING_COMMAND_SELECT_ALL}}};
    auto view = choice->target.lock();
    for (const auto& [name, command] : edits)
      if (name == choice->predefined && view && view->web_view())
        webkit_web_view_execute_editing_command(view->web_view(), command);
    return;
  }
  auto& resources = windows.module_state().resources;
  // GTK has already toggled a check item when this handler runs, so the new state is copied into
  // the entry for is_checked and for the next time the menu is built. The entry is looked up again
  // by number because it may have been closed meanwhile.
  if (auto it = resources.find(choice->rid); it != resources.end() && std::holds_alternative<MenuEntry>(it->second) &&
                                             GTK_IS_CHECK_MENU_ITEM(item))
    std::get<MenuEntry>(it->second).checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
  // Sent without a target, so listeners in every window hear it, not only those in the window that
  // showed the menu.
  emit_event(windows, "menu", module::json(Value(choice->id)));
}

GtkWidget* build_item(Windows& windows, std::uint32_t rid, const MenuEntry& e, std::shared_ptr<WebWindow> target,
                      int depth) {
  // A separator cannot be chosen, so it gets neither a label nor a handler.
  if (e.kind == "Predefined" && e.text == "Separator") return gtk_separator_menu_item_new();
  // An underscore in the text marks the mnemonic: "_File" is shown as File with F as its key.
  GtkWidget* item = e.kind == "Check" ? gtk_check_menu_item_new_with_mnemonic(e.text.c_str())
                                      : gtk_menu_item_new_with_mnemonic(e.text.c_str());
  // Setting the state can itself emit "activate", so it has to come before the handler is
  // connected; otherwise building a checked item would send a "menu" event.
  if (e.kind == "Check") gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), e.checked);
  gtk_widget_set_sensitive(item, e.enabled);
  // An entry with children only opens its submenu, so it returns before a Choice is attached and
  // is never reported as chosen.
  if (e.kind == "Submenu" || e.kind == "Menu") {
    GtkWidget* sub = gtk_menu_new();
    fill(sub, windows, e, target, depth + 1);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
    return item;
  }
  auto choice = std::make_unique<Choice>(
      Choice{windows.weak_self(), rid, e.id, e.kind == "Predefined" ? e.text : "", target});
  // The signal connection owns the Choice from here on; GTK runs the notifier when the connection
  // goes, at the latest with the item.
  g_signal_connect_data(item, "activate", G_CALLBACK(on_choice), choice.release(),
                        [](gpointer data, GClosure*) { std::unique_ptr<Choice>(static_cast<Choice*>(data)); },
                        GConnectFlags{});
  return item;
}

// Appends the GTK items of `menu`'s children to `shell` (a menu or a menu bar).
void fill(GtkWidget* shell, Windows& windows, const MenuEntry& menu, std::shared_ptr<WebWindow> target, int depth) {
  // Depth 0 is the outermost menu, so levels 0 to 16 are filled and a submenu at level 17 stays
  // empty. A menu that holds itself ends there.
  if (depth > kMaxMenuDepth) return;
  auto& resources = windows.module_state().resources;
  // Children whose resource was closed are passed over, so closing an item does not break the
  // menus that still list it.
  for (std::uint32_t rid : menu.items)
    if (auto it = resources.find(rid); it != resources.end() && std::holds_alternative<MenuEntry>(it->second))
      gtk_menu_shell_append(GTK_MENU_SHELL(shell),
                            build_item(windows, rid, std::get<MenuEntry>(it->second), target, depth));
}

// The widgets are a snapshot of the entries at this moment, built anew for each popup.
GtkWidget* build_menu(Windows& windows, const MenuEntry& menu, std::shared_ptr<WebWindow> target) {
  GtkWidget* shell = gtk_menu_new();
  fill(shell, windows, menu, std::move(target), 0);
  return shell;
}

GtkWidget* build_bar(Windows& windows, const MenuEntry& menu, std::shared_ptr<WebWindow> target) {
  GtkWidget* bar = gtk_menu_bar_new();
  fill(bar, windows, menu, std::move(target), 0);
  return bar;
}

CommandResult popup(ModuleCall& c) {
  auto menu = entry(c);
  if (!menu) return std::unexpected(menu.error());
  auto window = module::calling_window(c);
  if (!window) return std::unexpected(window.error());
  // The calling window becomes the target, so a predefined item such as "Paste" works on the page
  // that opened the popup.
  GtkWidget* shell = build_menu(c.windows, **menu, *window);
  gtk_menu_attach_to_widget(GTK_MENU(shell), GTK_WIDGET((*window)->web_view()), nullptr);
  // For a GtkMenu this makes the items visible but not the menu itself, which appears with the
  // popup call below.
  gtk_widget_show_all(shell);
  gtk_menu_popup_at_pointer(GTK_MENU(shell), nullptr);
  return "null";
}

// The bar goes to the window that made the call, which must still be open; other windows keep
// theirs.
CommandResult set_as_window_menu(ModuleCall& c) {
  auto menu = entry(c);
  if (!menu) return std::unexpected(menu.error());
  auto window = module::calling_window(c);
  if (!window) return std::unexpected(window.error());
  (*window)->set_menu_bar(build_bar(c.windows, **menu, *window));
  return "null";
}

// Linux has no menu of the application apart from its windows: every open
// window gets the menu bar.
CommandResult set_as_app_menu(ModuleCall& c) {
  auto menu = entry(c);
  if (!menu) return std::unexpected(menu.error());
  // Each window needs a bar of its own: a GTK widget can have only one parent, and the bar's
  // predefined items must act on the window they sit in.
  for (const auto& window : c.windows.all()) window->set_menu_bar(build_bar(c.windows, **menu, window));
  return "null";
}

// Registered under the macOS-only names so that a page gets a failure with a reason instead of an
// unknown command.
CommandResult macos_only(ModuleCall& c) { return module::unsupported(c, "macOS has this menu, Linux does not"); }

// The order here does not matter for the lookup, since the shared command table sorts by name. The
// array size has to follow the number of entries.
constexpr std::array<ModuleCommand, 22> menu_commands = {{
    {"plugin:menu|append", append},
    {"plugin:menu|create_default", create_default},
    {"plugin:menu|get", get},
    {"plugin:menu|insert", insert},
    {"plugin:menu|is_checked", is_checked},
    {"plugin:menu|is_enabled", item_is_enabled},
    {"plugin:menu|items", items},
    {"plugin:menu|new", menu_new},
    {"plugin:menu|popup", popup},
    {"plugin:menu|prepend", prepend},
    {"plugin:menu|remove", remove},
    {"plugin:menu|remove_at", remove_at},
    {"plugin:menu|set_accelerator", set_accelerator},
    {"plugin:menu|set_as_app_menu", set_as_app_menu},
    {"plugin:menu|set_as_help_menu_for_nsapp", macos_only},
    {"plugin:menu|set_as_window_menu", set_as_window_menu},
    {"plugin:menu|set_as_windows_menu_for_nsapp", macos_only},
    {"plugin:menu|set_checked", set_checked},
    {"plugin:menu|set_enabled", set_enabled},
    {"plugin:menu|set_icon", set_icon},
    {"plugin:menu|set_text", set_text},
    {"plugin:menu|text", text},
}};

}  // namespace

std::span<const ModuleCommand> menu_module() { return menu_commands; }

}  // namespace pelmo_desktop::window
