/*
 * Builds the GTK menu bar and the contents of the About box, and routes a chosen item either to an
 * action in this code or to the caller's handler. Builder makes an item together with its
 * ItemAction record, whose address becomes the data of the item's "activate" signal; on_activate
 * reads the record back and branches on its function pointer. The records, the About data and the
 * caller's callbacks live in one MenuState, which is handed to the bar once all the items exist.
 */
#include "shell/app_menu.h"

#include <memory>
#include <utility>
#include <vector>

#include <webkit2/webkit2.h>

#include "shell/app_files.h"

namespace pelmo_desktop {
namespace {

struct MenuState;

// What a stock item or one of ours does when chosen.
struct ItemAction {
  MenuState* state;
  std::string id;                       // ours: the id handed to the handler
  // Null marks an item of ours, and on_activate then reports the id instead.
  void (*stock)(MenuState&) = nullptr;  // a stock item's own action
};

// Lives as long as the menu bar, whose items point into it.
struct MenuState {
  AboutInfo about;
  MenuActions actions;
  // Held by pointer so that a record keeps its address when the vector grows; the signal handlers
  // hold raw pointers to these records.
  std::vector<std::unique_ptr<ItemAction>> items;
};

void on_activate(GtkMenuItem*, gpointer data) {
  auto* action = static_cast<ItemAction*>(data);
  // The stock action is tested first, so its id is not read and may be empty. With no handler set,
  // choosing one of our items does nothing.
  if (action->stock) {
    action->stock(*action->state);
  } else if (action->state->actions.item) {
    action->state->actions.item(action->id);
  }
}

void editing(MenuState& state, const char* command) {
  // The view is asked for at each choice rather than stored, so the command reaches the view that
  // is current then. A missing callback or a null view drops the command.
  if (!state.actions.web_view) return;
  if (GtkWidget* view = state.actions.web_view()) webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(view), command);
}

void show_about(MenuState& state) {
  GtkWindow* parent = state.actions.about_parent ? state.actions.about_parent() : nullptr;
  // This reference is ours; the dialog takes its own when the property is set, so ours is released
  // after the call.
  GdkPixbuf* logo = state.about.logo ? window::icon_pixbuf(*state.about.logo) : nullptr;
  gtk_show_about_dialog(parent, "program-name", state.about.name.c_str(), "version", state.about.version.c_str(),
                        "copyright", state.about.copyright.c_str(), "website", state.about.website.c_str(), "logo",
                        logo, nullptr);
  if (logo) g_object_unref(logo);
}

struct Builder {
  MenuState* state;
  GtkAccelGroup* accelerators;

  // The record is stored before the signal is connected, because the handler's data is the pointer
  // to the stored record, not to a temporary.
  GtkWidget* item(const char* label, std::string id, void (*stock)(MenuState&), const char* accel = nullptr) {
    GtkWidget* widget = gtk_menu_item_new_with_label(label);
    state->items.push_back(std::make_unique<ItemAction>(ItemAction{state, std::move(id), stock}));
    g_signal_connect(widget, "activate", G_CALLBACK(on_activate), state->items.back().get());
    // For "<Primary>q" the parse gives the key q with the Control modifier on Linux. The key
    // raises the same "activate" signal as a click, so both go through on_activate.
    if (accel) {
      guint key = 0;
      GdkModifierType mods{};
      gtk_accelerator_parse(accel, &key, &mods);
      gtk_widget_add_accelerator(widget, "activate", accelerators, key, mods, GTK_ACCEL_VISIBLE);
    }
    return widget;
  }
  GtkWidget* ours(const char* label, std::string_view id, const char* accel = nullptr) {
    return item(label, std::string(id), nullptr, accel);
  }
  GtkWidget* stock(const char* label, void (*act)(MenuState&), const char* accel) { return item(label, {}, act, accel); }
};

GtkWidget* submenu(const char* label, std::initializer_list<GtkWidget*> items) {
  GtkWidget* menu = gtk_menu_new();
  // A null entry stands for a separator, which is why the lists below contain bare nullptr values.
  for (GtkWidget* i : items) gtk_menu_shell_append(GTK_MENU_SHELL(menu), i ? i : gtk_separator_menu_item_new());
  GtkWidget* top = gtk_menu_item_new_with_label(label);
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
  return top;
}

}  // namespace

AboutInfo program_about(std::string version) {
  constexpr window::IconSize kLogoSize{128, 128};
  auto logo = window::load_icon(app_files::icon(), kLogoSize);
  return AboutInfo{"Pelmo", std::move(version), std::string(app_files::maker()), std::string(app_files::product_page()),
                   logo ? std::optional(std::move(*logo)) : std::nullopt};
}

GtkWidget* build_app_menu(const AboutInfo& about, MenuActions actions, GtkAccelGroup* accelerators) {
  GtkWidget* bar = gtk_menu_bar_new();
  // The state needs its final heap address before the first item is built, since the records point
  // back to it.
  auto state = std::make_unique<MenuState>(MenuState{about, std::move(actions), {}});
  Builder b{state.get(), accelerators};
  // Stock items: what GTK programs show and do for them.
  auto quit = [](MenuState& s) {
    // A lambda without captures converts to the plain function pointer that a record holds, so the
    // callback has to be reached through the state argument.
    if (s.actions.quit) s.actions.quit();
  };
  gtk_menu_shell_append(GTK_MENU_SHELL(bar),
                        submenu("Pelmo", {b.stock("About Pelmo", show_about, nullptr),
                                          b.ours("Check for updates\u2026", menu_id::update), nullptr,
                                          b.stock("Quit", quit, "<Primary>q")}));
  gtk_menu_shell_append(
      GTK_MENU_SHELL(bar),
      submenu("Edit", {b.stock("Undo", [](MenuState& s) { editing(s, WEBKIT_EDITING_COMMAND_UNDO); }, "<Primary>z"),
                       b.stock("Redo", [](MenuState& s) { editing(s, WEBKIT_EDITING_COMMAND_REDO); }, "<Primary><Shift>z"),
                       nullptr,
                       b.stock("Cut", [](MenuState& s) { editing(s, WEBKIT_EDITING_COMMAND_CUT); }, "<Primary>x"),
                       b.stock("Copy", [](MenuState& s) { editing(s, WEBKIT_EDITING_COMMAND_COPY); }, "<Primary>c"),
                       b.stock("Paste", [](MenuState& s) { editing(s, WEBKIT_EDITING_COMMAND_PASTE); }, "<Primary>v"),
                       b.stock("Select All", [](MenuState& s) { editing(s, WEBKIT_EDITING_COMMAND_SELECT_ALL); },
                               "<Primary>a")}));
  gtk_menu_shell_append(GTK_MENU_SHELL(bar),
                        submenu("Server", {b.ours("Change server\u2026", menu_id::change, "<Primary><Shift>s"),
                                           b.ours("Use the local engine", menu_id::local), nullptr,
                                           b.ours("Reload", menu_id::reload, "<Primary>r"), nullptr,
                                           b.ours("Where WinBox is\u2026", menu_id::tools)}));
  // Ownership passes to the bar here: release() gives up the unique_ptr, and GObject runs the
  // deleter when the bar's data is cleared. Without release() the state would be freed on return
  // while the items still point into it.
  g_object_set_data_full(G_OBJECT(bar), "pelmo-menu-state", state.release(),
                         [](gpointer p) { delete static_cast<MenuState*>(p); });
  return bar;
}

}  // namespace pelmo_desktop
