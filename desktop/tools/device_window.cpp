#include "tools/device_window.h"

#include <memory>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace pelmo_desktop::tools {

namespace {

// The script world of the sign-in script, apart from the page's own.
constexpr const char* kFillWorld = "pelmo-fill";

struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

}  // namespace

std::expected<void, std::string> open_device_window(const DeviceWindow& window) {
  if (gdk_display_get_default() == nullptr) return std::unexpected(std::string("no display"));
  std::unique_ptr<WebKitWebContext, Unref> context(webkit_web_context_new_ephemeral());
  std::unique_ptr<WebKitUserContentManager, Unref> content(webkit_user_content_manager_new());
  if (window.fill_script) {
    const std::string pattern = window.device_origin + "/*";
    const char* allowed[] = {pattern.c_str(), nullptr};
    WebKitUserScript* script = webkit_user_script_new_for_world(
        window.fill_script->view().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kFillWorld, allowed, nullptr);
    webkit_user_content_manager_add_script(content.get(), script);
    webkit_user_script_unref(script);
  }
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                            "user-content-manager", content.get(), nullptr));
  GtkWidget* top = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(top, window.label.c_str());
  gtk_window_set_title(GTK_WINDOW(top), window.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(top), window.width, window.height);
  gtk_container_add(GTK_CONTAINER(top), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), window.url.c_str());
  gtk_widget_show_all(top);
  return {};
}

}  // namespace pelmo_desktop::tools
