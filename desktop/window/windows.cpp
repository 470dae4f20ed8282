/*
 * Keeps a set of browser windows by label and connects their pages to the command route. create
 * checks the label, address and script origins first, then builds the window on a shared or
 * private web context, adds it to the map and starts loading. A page's call comes in through the
 * bridge handler, gets its caller's label there and goes on through route. Callbacks that may
 * outlive the owner hold a weak handle to self_, whose inner pointer the destructor sets to null.
 * Closed windows stay in the map until a task on the main loop removes them, so lookups skip them.
 */
#include "window/windows.h"

#include <fmt/format.h>

#include "json/writer.h"
#include "base/log.h"
#include "window/address.h"
#include "window/bridge.h"
#include "window/main_thread.h"
#include "window/module_commands.h"
#include "window/own_scheme.h"
#include "window/scripts.h"

namespace pelmo_desktop::window {

namespace {

// `source` runs only in documents of one of `origins` (normalised origins;
// empty: every document). WebKit's own allow-lists cannot name a port, so the
// script checks its document's origin itself; location cannot be replaced by
// page script, and a start-up script runs before the page's own.
std::string for_origins(std::string_view source, const std::vector<std::string>& origins) {
  // Unwrapped source runs at the script's top level, so its var declarations become globals; in
  // the wrapped form below they stay local to the function.
  if (origins.empty()) return std::string(source);
  std::string list;
  for (const std::string& origin : origins) {
    if (!list.empty()) list += ',';
    // Origins are written as JSON strings, so quotes and backslashes are escaped before they land
    // in the script. The line break after the source keeps a closing line comment there from
    // swallowing the end of the wrapper.
    pelmo_core::json::append_string(list, origin);
  }
  return fmt::format("(function () {{ var allowed = [{}], here = location.origin, ok = false;\n"
                     "for (var i = 0; i < allowed.length; i++) if (allowed[i] === here) ok = true;\n"
                     "if (!ok) return;\n{}\n}})();",
                     list, source);
}

void add_script(WebKitUserContentManager* manager, std::string_view source, bool all_frames,
                const std::vector<std::string>& origins, const std::string& world) {
  std::string text = for_origins(source, origins);
  auto frames = all_frames ? WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES : WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
  // An empty world name means the page's own script world. The null lists set no URL limits, which
  // leaves the origin check to the wrapper.
  WebKitUserScript* script =
      world.empty() ? webkit_user_script_new(text.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                             nullptr, nullptr)
                    : webkit_user_script_new_for_world(text.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                       world.c_str(), nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  // The manager holds its own reference to the script, so the one from creation is given back
  // here.
  webkit_user_script_unref(script);
}

}  // namespace

Windows::Windows(LayerOptions options)
    : options_(std::move(options)), module_state_(std::make_unique<ModuleState>()),
      self_(std::make_shared<Windows*>(this)) {
  // The fallback captures this, which stays valid because the class can be neither copied nor
  // moved.
  plugins_ = options_.plugins ? options_.plugins : [this](CommandCall& call) { return run_module_command(*this, call); };
}

// The inner pointer is cleared first because self_ itself is still alive here: a callback that
// runs while the windows go down can still lock its handle, and must then find null.
Windows::~Windows() {
  *self_ = nullptr;
  windows_.clear();  // destroys the GTK windows
  if (shared_) g_object_unref(shared_);
}

// The caller owns the returned reference. Without configured directories even a context that is
// not ephemeral keeps its data in memory.
WebKitWebContext* Windows::new_context(bool ephemeral) {
  const WebDataDirs* dirs = ephemeral || !options_.web_data ? nullptr : &*options_.web_data;
  WebKitWebsiteDataManager* data =
      dirs ? webkit_website_data_manager_new("base-data-directory", dirs->data.c_str(), "base-cache-directory",
                                             dirs->cache.c_str(), nullptr)
           : webkit_website_data_manager_new_ephemeral();
  // Pages go straight to the tunnel, the servers and the devices, whatever
  // proxy the environment names: a proxy would see the page's token in its
  // address and could answer in the server's place.
  webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // The scheme belongs to one context, so each new context, private ones included, has to register
  // it.
  register_own_scheme(context, options_.pages);
  return context;
}

// Made on first use and then kept; callers borrow the reference and must not release it.
WebKitWebContext* Windows::shared_context() {
  if (!shared_) shared_ = new_context(false);
  return shared_;
}

void Windows::setup_content(WebKitUserContentManager* manager, const WindowSpec& spec) {
  static const std::vector<std::string> every_page;
  static const std::string page_world;
  for (std::string_view script : global_scripts()) add_script(manager, script, true, every_page, page_world);
  for (const InitScript& script : spec.init_scripts)
    add_script(manager, script.source, script.all_frames, script.allowed, script.world);
  // The handler outlives this call, so it takes copies of the label and the weak handle and does
  // not refer to spec.
  std::string label = spec.label;
  std::weak_ptr<Windows*> self = self_;
  attach_bridge(manager, [self, label](BridgeMessage message, Reply reply) {
    auto owner = self.lock();
    if (!owner || !*owner) {
      reply(std::unexpected(std::string("the window is closing")));
      return;
    }
    // The label comes from the closure, fixed when the window was set up, and not from the page's
    // message.
    CommandCall call{Caller{label, label, std::move(message.url), message.top_frame}, std::move(message.command),
                     std::move(message.args_json), std::move(reply)};
    (*owner)->route(std::move(call));
  });
}

void Windows::route(CommandCall call) { route_call(std::move(call), options_.admission, plugins_, options_.dispatch); }

std::expected<std::shared_ptr<WebWindow>, std::string> Windows::create(const WindowSpec& spec) {
  // A closed window still in the map does not count as in use; the insert below then replaces its
  // entry.
  if (find(spec.label)) return std::unexpected(fmt::format("a window with the label {} already exists", spec.label));
  std::optional<std::string> address;
  if (!spec.address.empty()) {
    auto resolved = resolve_address(spec.address);
    if (!resolved) return std::unexpected(resolved.error());
    address = std::move(*resolved);
  }
  // The copy lets origins be rewritten in normal form, since the script compares them with
  // location.origin by exact equality.
  WindowSpec normal = spec;
  for (InitScript& script : normal.init_scripts)
    for (std::string& origin : script.allowed) {
      auto parsed = origin_of(origin);
      if (!parsed) return std::unexpected(fmt::format("bad origin {}: {}", origin, parsed.error()));
      origin = std::move(*parsed);
    }
  // A private window's context lives as long as its web view, which holds it.
  WebKitWebContext* own = spec.private_context ? new_context(true) : nullptr;
  WebKitWebContext* context = own ? own : shared_context();
  std::weak_ptr<Windows*> self = self_;
  auto on_closed = [self](const std::string& label) {
    // Dropped later, from the main loop: the window's own signal is still running.
    post_to_main([self, label] {
      // By the time this runs, the label may belong to a newer window. The closed() test keeps
      // that one in the map.
      auto owner = self.lock();
      if (!owner || !*owner) return;
      auto it = (*owner)->windows_.find(label);
      if (it != (*owner)->windows_.end() && it->second->closed()) (*owner)->windows_.erase(it);
    });
  };
  // The setup callback refers to the local copy of the record, so it must not be called after
  // create returns.
  auto window = std::make_shared<WebWindow>(
      WebWindow::Key{}, spec, context,
      [this, &normal](WebKitUserContentManager* manager) { setup_content(manager, normal); }, on_closed);
  if (own) g_object_unref(own);
  windows_.insert_or_assign(spec.label, window);
  if (app_) gtk_application_add_window(app_, window->gtk_window());
  if (app_menu_) window->set_menu_bar(app_menu_(window));
  if (spec.visible) window->show();
  if (address) {
    if (auto loaded = window->navigate(*address); !loaded) return std::unexpected(loaded.error());
  }
  return window;
}

void Windows::set_app_menu(MenuMaker make) {
  app_menu_ = std::move(make);
  // The loop walks the list that all() returned, so a maker that changes the map does not disturb
  // it. An empty maker hands each open window a null bar.
  for (const auto& window : all()) window->set_menu_bar(app_menu_ ? app_menu_(window) : nullptr);
}

std::shared_ptr<WebWindow> Windows::find(std::string_view label) const {
  auto it = windows_.find(label);
  if (it == windows_.end() || it->second->closed()) return nullptr;
  return it->second;
}

std::vector<std::shared_ptr<WebWindow>> Windows::all() const {
  std::vector<std::shared_ptr<WebWindow>> open;
  for (const auto& [label, window] : windows_)
    if (!window->closed()) open.push_back(window);
  return open;
}

}  // namespace pelmo_desktop::window
