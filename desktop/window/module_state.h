#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "window/icon.h"

namespace pelmo_desktop::window {

class Windows;

// A page's listener of a named event (plugin:event|listen).
struct EventListener {
  std::uint32_t id = 0;
  std::string window_label;
  std::string event;
};

// A menu or menu item made by a page (plugin:menu|new). Menus are data until
// a page shows one (popup, or as a window's menu bar).
struct MenuEntry {
  std::string kind;  // "Menu", "Submenu", "MenuItem", "Check", "Icon", "Predefined"
  std::string id;    // the page's id, reported back when the item is chosen
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::string accelerator;
  std::vector<std::uint32_t> items;  // resource ids of the children
};

// What the module commands keep between calls, per Windows.
struct ModuleState {
  std::vector<EventListener> listeners;
  std::uint32_t next_listener = 1;
  // Resources by id (plugin:resources|close drops one).
  std::map<std::uint32_t, std::variant<IconImage, MenuEntry>> resources;
  std::uint32_t next_resource = 1;
  // App-event listeners of pages (plugin:app|register_listener).
  std::vector<std::pair<std::string, std::uint32_t>> app_listeners;
};

// Delivers an event to the pages that listen for it: every window's, or only
// `target`'s. `payload_json` must be JSON. GTK thread.
void emit_event(Windows& windows, std::string_view event, std::string_view payload_json,
                std::optional<std::string_view> target = std::nullopt);

}  // namespace pelmo_desktop::window
