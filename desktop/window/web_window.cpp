/*
 * Builds one GTK window around one WebKit view and forwards operations to them. The window pointer
 * is the sign of life: the destroy handler clears it before it tells the owner, and operations on
 * the window then do nothing, fail or give empty values. The view has a reference of its own, so
 * the object outlasts the window. Navigations pass through the policy handler, which lets an own
 * page load only when navigate() announced it or an own page is showing, while the two load
 * handlers keep the failed address in step with what the view displays.
 */
#include "window/web_window.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/log.h"
#include "window/address.h"
#include "window/own_scheme.h"

namespace pelmo_desktop::window {

namespace {

spdlog::logger& logger() { return pelmo_core::log::get("pelmo_desktop::window"); }

// Rounds to the nearest whole pixel, halves away from zero: 800.5 becomes 801.
int logical(double pixels) { return static_cast<int>(std::lround(pixels)); }

Monitor describe(GdkMonitor* monitor) {
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  const char* model = gdk_monitor_get_model(monitor);
  return Monitor{model ? model : "", {area.x, area.y}, {area.width, area.height}, gdk_monitor_get_scale_factor(monitor)};
}

}  // namespace

// Builds the widgets but neither loads the address in the spec nor shows the window; both are left
// to the caller.
WebWindow::WebWindow(Key, const WindowSpec& spec, WebKitWebContext* context,
                     std::function<void(WebKitUserContentManager*)> setup_content,
                     std::function<void(const std::string&)> on_closed)
    : label_(spec.label), on_closed_(std::move(on_closed)) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Runs before the view exists, because a view takes its content manager at construction and
  // cannot change it later.
  setup_content(content);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // A new widget has a floating reference. Sinking it makes it ours, so the view stays valid after
  // the window that contains it is destroyed. The view holds its own references to the settings
  // and the content manager, so the local ones can go.
  view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                         "user-content-manager", content, "settings", settings,
                                                         nullptr)));
  g_object_unref(settings);
  g_object_unref(content);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);

  // The sizes are the web view's: a menu bar comes on top of them.
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), spec.title.c_str());
  first_size_ = {logical(spec.width), logical(spec.height)};
  gtk_window_set_default_size(GTK_WINDOW(window_), first_size_.width, first_size_.height);
  // The least size is set on the view and not on the window, so a menu bar adds to it instead of
  // taking from it; -1 means no limit.
  gtk_widget_set_size_request(GTK_WIDGET(view_), spec.min_width ? logical(*spec.min_width) : -1,
                              spec.min_height ? logical(*spec.min_height) : -1);
  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // Packed from the end, so that a menu bar packed from the start at any later time lands above
  // it.
  gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), box_);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
}

// Disconnecting comes before destroying: otherwise on_destroy would run and report a closing to
// the owner that is already dropping this object. Only a window destroyed in another way, such as
// by close(), calls on_closed_.
WebWindow::~WebWindow() {
  g_signal_handlers_disconnect_by_data(view_, this);
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
    window_ = nullptr;
  }
  g_object_unref(view_);
}

void WebWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  w->window_ = nullptr;
  w->box_ = nullptr;
  w->menu_bar_ = nullptr;
  // The owner may drop this object from here on; nothing of it is touched after.
  if (w->on_closed_) w->on_closed_(w->label_);
}

gboolean WebWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self) {
  // A load stopped by another one, or refused by policy, shows no error page.
  const bool stopped = g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                       g_error_matches(error, WEBKIT_POLICY_ERROR,
                                       WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
  if (!stopped && uri) static_cast<WebWindow*>(self)->failed_address_ = uri;
  // FALSE leaves the failure to WebKit, which then shows its error page.
  return FALSE;
}

void WebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  // Only a commit replaces the page on display; until then the failed address still describes what
  // the view shows.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  // The error page stands under the address that failed; any other page ends the failure.
  auto* w = static_cast<WebWindow*>(self);
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri || w->failed_address_ != uri) w->failed_address_.clear();
}

// Decides whether an own-scheme address may load. The address announced by navigate() is a pass
// for one use: when a remote page is showing and the shell calls navigate("tools.html"), the
// resolved address matches, is cleared and loads, but a later link from a remote page to the same
// address is refused. The announced address is checked first because the current page may well be
// remote then.
bool WebWindow::may_load_own(std::string_view address) {
  if (!own_navigation_.empty() && own_navigation_ == address) {
    own_navigation_.clear();
    return true;
  }
  // An own page may move between own pages and load them in its frames.
  const char* current = webkit_web_view_get_uri(view_);
  return current && uses_own_scheme(current);
}

// TRUE tells WebKit that the decision has been made here; FALSE leaves it to WebKit's default
// handling, as for responses and for addresses outside the own scheme.
gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    logger().info("window {}: refused a popup", w->label_);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri && uses_own_scheme(uri) && !w->may_load_own(uri)) {
    logger().warn("window {}: refused a page's navigation to the shell's own pages", w->label_);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// Returning no widget makes WebKit open no new view.
GtkWidget* WebWindow::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self) {
  logger().info("window {}: refused a popup", static_cast<WebWindow*>(self)->label_);
  return nullptr;
}

void WebWindow::show() {
  if (window_) gtk_widget_show_all(window_);
}

void WebWindow::hide() {
  if (window_) gtk_widget_hide(window_);
}

bool WebWindow::visible() const { return window_ && gtk_widget_get_visible(window_); }

std::expected<void, std::string> WebWindow::focus() {
  if (!window_) return std::unexpected(fmt::format("the window {} is closed", label_));
  // The constructor shows none of the widgets, and GTK 3 creates them hidden, so the children must
  // be shown along with the window. This also brings back a window that was hidden.
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  return {};
}

bool WebWindow::focused() const { return window_ && gtk_window_is_active(GTK_WINDOW(window_)); }

void WebWindow::set_title(std::string_view title) {
  if (window_) gtk_window_set_title(GTK_WINDOW(window_), std::string(title).c_str());
}

std::string WebWindow::title() const {
  const char* t = window_ ? gtk_window_get_title(GTK_WINDOW(window_)) : nullptr;
  return t ? t : "";
}

std::expected<void, std::string> WebWindow::navigate(std::string_view address) {
  if (!window_) return std::unexpected(fmt::format("the window {} is closed", label_));
  auto resolved = resolve_address(address);
  if (!resolved) return std::unexpected(resolved.error());
  // Set before the load starts, since the policy handler compares against it. An address outside
  // the own scheme clears any pass left from an earlier call. An address that does not resolve has
  // returned by now and changes neither this nor the failed address.
  own_navigation_ = uses_own_scheme(*resolved) ? *resolved : std::string();
  failed_address_.clear();
  webkit_web_view_load_uri(view_, resolved->c_str());
  return {};
}

std::string WebWindow::url() const {
  const char* uri = webkit_web_view_get_uri(view_);
  return uri ? uri : "";
}

void WebWindow::reload() { webkit_web_view_reload(view_); }

// Moves the callback to the heap and passes it through WebKit as user data; the completion
// function takes it back into a unique_ptr, so it is freed on both the error and the success path.
// That function uses only the view and this data, not the WebWindow. An empty callback is allowed,
// as run_script passes one.
void WebWindow::evaluate(std::string_view script, std::function<void(ScriptResult)> done) {
  using Done = std::function<void(ScriptResult)>;
  auto owned = std::make_unique<Done>(std::move(done));
  webkit_web_view_evaluate_javascript(
      view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> done(static_cast<Done*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          std::string message = error ? error->message : "the script failed";
          g_clear_error(&error);
          if (*done) (*done)(std::unexpected(message));
          return;
        }
        // Undefined, and a value with no JSON form, both become "null"; a script that ends in 1 +
        // 1 gives "2".
        char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        std::string text = json ? json : "null";
        g_free(json);
        g_object_unref(value);
        if (*done) (*done)(text);
      },
      owned.release());
}

void WebWindow::run_script(std::string_view script) { evaluate(script, nullptr); }

void WebWindow::close() {
  // Destroying runs on_destroy before this call returns, and the owner may delete this object
  // there, so nothing may touch a member afterwards.
  if (window_) gtk_widget_destroy(window_);
}

void WebWindow::set_menu_bar(GtkWidget* bar) {
  if (!window_) {
    if (bar) {
      // Taking and then dropping a reference frees the unused bar, so the caller gives it up
      // whether or not the window is open.
      g_object_ref_sink(bar);  // a floating widget nobody takes
      gtk_widget_destroy(bar);
      g_object_unref(bar);
    }
    return;
  }
  // Reads menu_bar_ at the time of each call, so the same function measures the old bar first and
  // the new one later; no bar counts as 0.
  auto bar_height = [this] {
    int natural = 0;
    if (menu_bar_) gtk_widget_get_preferred_height(menu_bar_, nullptr, &natural);
    return natural;
  };
  const int before = bar_height();
  if (menu_bar_) gtk_widget_destroy(menu_bar_);
  menu_bar_ = bar;
  if (bar) {
    gtk_box_pack_start(GTK_BOX(box_), bar, FALSE, FALSE, 0);
    gtk_widget_show_all(bar);
  }
  const int after = bar_height();
  if (after == before) return;
  // Read before the default size changes, because for a window not yet shown GTK answers with the
  // size it would open at.
  Size now = inner_size();
  gtk_window_set_default_size(GTK_WINDOW(window_), first_size_.width, first_size_.height + after);
  // With a first size of 800x600 and a new bar of 25 pixels, a window still at 800x600 grows to
  // 800x625. Replacing that bar with one of 30 expects 625 and sets 630. A window resized to
  // 900x700 keeps its size, and the view gives up the height instead.
  if (now.width == first_size_.width && now.height == first_size_.height + before)
    gtk_window_resize(GTK_WINDOW(window_), first_size_.width, first_size_.height + after);
}

void WebWindow::set_keep_above(bool above) {
  // Remembers the request, since GTK 3 has no getter for it; the window manager may not honour it.
  keep_above_ = above;
  if (window_) gtk_window_set_keep_above(GTK_WINDOW(window_), above);
}

GdkWindowState WebWindow::state() const {
  GdkWindow* gdk = window_ ? gtk_widget_get_window(window_) : nullptr;
  // There is no GDK window before the widget is realized; no flags are set then, so minimized()
  // and fullscreen() give false.
  return gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
}

bool WebWindow::maximized() const { return window_ && gtk_window_is_maximized(GTK_WINDOW(window_)); }

void WebWindow::toggle_maximize() {
  if (!window_) return;
  if (maximized())
    gtk_window_unmaximize(GTK_WINDOW(window_));
  else
    gtk_window_maximize(GTK_WINDOW(window_));
}

bool WebWindow::minimized() const { return (state() & GDK_WINDOW_STATE_ICONIFIED) != 0; }
bool WebWindow::fullscreen() const { return (state() & GDK_WINDOW_STATE_FULLSCREEN) != 0; }
bool WebWindow::decorated() const { return window_ && gtk_window_get_decorated(GTK_WINDOW(window_)); }
bool WebWindow::resizable() const { return window_ && gtk_window_get_resizable(GTK_WINDOW(window_)); }

Size WebWindow::inner_size() const {
  Size size;
  // The size includes the menu bar but not the window manager's frame.
  if (window_) gtk_window_get_size(GTK_WINDOW(window_), &size.width, &size.height);
  return size;
}

Size WebWindow::outer_size() const {
  GdkWindow* gdk = window_ ? gtk_widget_get_window(window_) : nullptr;
  // The frame is unknown until the window is realized, so the inner size stands in.
  if (!gdk) return inner_size();
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  return {frame.width, frame.height};
}

Point WebWindow::inner_position() const {
  Point p;
  GdkWindow* gdk = window_ ? gtk_widget_get_window(window_) : nullptr;
  if (gdk) gdk_window_get_origin(gdk, &p.x, &p.y);
  return p;
}

Point WebWindow::outer_position() const {
  Point p;
  if (window_) gtk_window_get_position(GTK_WINDOW(window_), &p.x, &p.y);
  return p;
}

void WebWindow::move(int x, int y) {
  if (window_) gtk_window_move(GTK_WINDOW(window_), x, y);
}

// GTK applies a resize later, so reading the size back at once could give the old one; the result
// is computed instead. With a least size of 400x325, resize(300, 500) returns 400x500.
Size WebWindow::resize(int width, int height) {
  if (!window_) return {};
  gtk_window_resize(GTK_WINDOW(window_), width, height);
  GtkRequisition least{};
  gtk_widget_get_preferred_size(window_, &least, nullptr);
  return {std::max(width, least.width), std::max(height, least.height)};
}

Monitor WebWindow::monitor() const {
  GdkDisplay* display = gdk_display_get_default();
  GdkWindow* gdk = window_ ? gtk_widget_get_window(window_) : nullptr;
  GdkMonitor* m = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
  if (m) return describe(m);
  auto primary = primary_monitor();
  return primary ? *primary : Monitor{};
}

std::vector<Monitor> monitors() {
  std::vector<Monitor> all;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return all;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
    if (GdkMonitor* m = gdk_display_get_monitor(display, i)) all.push_back(describe(m));
  return all;
}

std::optional<Monitor> primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  // Some display systems, such as Wayland, name no primary monitor, so the one at index 0 stands
  // in.
  if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  if (!m) return std::nullopt;
  return describe(m);
}

}  // namespace pelmo_desktop::window
