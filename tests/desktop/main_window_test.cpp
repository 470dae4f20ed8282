// The main window's menu on real windows under Xvfb: each item's handler,
// the keys Ctrl+R and Ctrl+Shift+S, ids that are not the menu's, the menu in
// every window, Reload after a failed load, the sizes under the menu bar and
// PELMO_ON_TOP, and the About box.
#include "shell/main_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "desktop_session.h"
#include "commands/dispatch.h"
#include "gtk_driver.h"
#include "page_server.h"
#include "shell_window_test.h"
#include "window/address.h"
#include "window/call_route.h"

namespace pelmo_desktop {
namespace {

using namespace std::chrono_literals;

// Gives each test a loaded main window on a small local server, whose request list shows whether a
// reload really went out.
class MainWindow : public pelmo_test::ShellWindowTest {
 protected:
  void SetUp() override {
    ShellWindowTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // asked for here before windows_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    auto main = windows_->create(window::WindowSpec{.label = "main", .address = server_.origin() + "/", .title = "Pelmo"});
    ASSERT_TRUE(main) << main.error();
    main_ = *main;
    // Waiting here puts the first load behind the tests, so the counts they take afterwards
    // already include it.
    ASSERT_TRUE(pelmo_test::wait_loaded(*main_, server_.origin()));
  }
  // Counts requests for "/" alone, from whichever window sent them. Tests compare with an earlier
  // count instead of a fixed number.
  std::size_t page_loads() const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r == "/";
    return n;
  }

  pelmo_test::PageServer server_{std::map<std::string, std::string>{{"/", "<!doctype html><title>daemon</title><p>the daemon's page</p>"}}};
  std::shared_ptr<const update::App> updates_ = std::make_shared<update::App>();
  // Declared last so that this reference is dropped first, before the server that the window's
  // page came from.
  std::shared_ptr<window::WebWindow> main_;
};

TEST_F(MainWindow, EachMenuItemRunsItsHandler) {
  // Ids the menu does not have do nothing.
  on_menu_event(shell_, updates_, "Change");
  on_menu_event(shell_, updates_, "about");
  // That nothing happens cannot be waited for, so the loop runs for a while to let a wrong
  // navigation show itself in url().
  pelmo_test::run_for(300ms);
  EXPECT_EQ(main_->url(), server_.origin() + "/");

  const std::size_t before = page_loads();
  on_menu_event(shell_, updates_, menu_id::reload);
  EXPECT_TRUE(pelmo_test::run_until([&] { return page_loads() > before; }));

  on_menu_event(shell_, updates_, menu_id::tools);
  auto tools = windows_->find("tools");
  ASSERT_TRUE(tools);
  EXPECT_TRUE(pelmo_test::wait_loaded(*tools, "pelmo://shell.invalid/tools.html"));
  EXPECT_EQ(tools->title(), "WinBox");
  on_menu_event(shell_, updates_, menu_id::tools);
  // The two are the main window and the tools window; a third would mean that the second choice
  // opened another one.
  EXPECT_EQ(windows_->all().size(), 2u) << "a second choice brings the same window forward";

  on_menu_event(shell_, updates_, menu_id::change);
  EXPECT_TRUE(pelmo_test::wait_loaded(*main_, "pelmo://shell.invalid/index.html"));
  EXPECT_FALSE(std::filesystem::exists(session_->data_home() / "Pelmo" / "desktop.json"))
      << "showing the connect page changes no settings";
  EXPECT_TRUE(pelmo_test::screenshot(*main_, "menu-change-server"));
}

TEST_F(MainWindow, TheMenusKeysActAsItsItems) {
  // The window takes its own reference to the group, so ours can be dropped at once and keys stays
  // valid for the menu built next. Dropping it before the window has the group would free it.
  GtkAccelGroup* keys = gtk_accel_group_new();
  gtk_window_add_accel_group(main_->gtk_window(), keys);
  g_object_unref(keys);
  // The menu is put together by hand here, with its items led to the same on_menu_event that the
  // test above calls directly.
  main_->set_menu_bar(build_app_menu(AboutInfo{"Pelmo", "0.3.0", "The Pelmo developers", "https://pelmo.invalid/"},
                                     MenuActions{.item = [this](std::string_view id) { on_menu_event(shell_, updates_, id); }},
                                     keys));
  pelmo_test::run_for(200ms);
  const std::size_t before = page_loads();
  // The window's keys as GTK looks them up when a key is pressed in it.
  EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(main_->gtk_window()), GDK_KEY_r, GDK_CONTROL_MASK));
  EXPECT_TRUE(pelmo_test::run_until([&] { return page_loads() > before; }));
  EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(main_->gtk_window()), GDK_KEY_s,
                                        GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK)));
  EXPECT_TRUE(pelmo_test::wait_loaded(*main_, "pelmo://shell.invalid/index.html"));
}

// The item `label` of submenu `menu` in the menu bar that `window` shows, or nullptr.
GtkMenuItem* menu_item(window::WebWindow& window, std::string_view menu, std::string_view label) {
  // The bar is found by its type among the children of the window's box, so its place in the box
  // does not matter. The lists GTK returns are ours to free, but the widgets in them are not, and
  // the item returned belongs to the window's menu.
  GtkWidget* box = gtk_bin_get_child(GTK_BIN(window.gtk_window()));
  GList* rows = gtk_container_get_children(GTK_CONTAINER(box));
  GtkWidget* bar = nullptr;
  for (GList* r = rows; r; r = r->next)
    if (GTK_IS_MENU_BAR(r->data)) bar = GTK_WIDGET(r->data);
  g_list_free(rows);
  if (!bar) return nullptr;
  auto labelled = [](GtkWidget* item, std::string_view want) {
    // Entries without a label give null here and match nothing.
    const char* text = GTK_IS_MENU_ITEM(item) ? gtk_menu_item_get_label(GTK_MENU_ITEM(item)) : nullptr;
    return text && want == text;
  };
  GtkMenuItem* found = nullptr;
  GList* tops = gtk_container_get_children(GTK_CONTAINER(bar));
  for (GList* t = tops; t && !found; t = t->next) {
    if (!labelled(GTK_WIDGET(t->data), menu)) continue;
    GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(t->data));
    // A top entry without a submenu gives a null list, which both the loop and g_list_free accept.
    GList* items = sub ? gtk_container_get_children(GTK_CONTAINER(sub)) : nullptr;
    for (GList* i = items; i; i = i->next)
      if (labelled(GTK_WIDGET(i->data), label)) found = GTK_MENU_ITEM(i->data);
    g_list_free(items);
  }
  g_list_free(tops);
  return found;
}

// The web view's size as laid out in its window.
window::Size view_size(window::WebWindow& window) {
  // GTK sets these at layout, some time after a window is made or resized, so callers poll for the
  // size they expect.
  return {gtk_widget_get_allocated_width(GTK_WIDGET(window.web_view())),
          gtk_widget_get_allocated_height(GTK_WIDGET(window.web_view()))};
}

TEST_F(MainWindow, ReloadLoadsAgainAnAddressWhoseLoadFailed) {
  set_app_menu(*windows_, shell_, updates_, AboutInfo{"Pelmo", "0.3.0", "", ""}, [] {});
  // A port where nothing listens now: the server is down when the window goes there.
  const int port = pelmo_test::PageServer(std::map<std::string, std::string>{}).port();
  // The server that picked this port ended with the statement above, so only the number is left,
  // and each round below listens on it anew.
  ASSERT_NE(port, 0);
  const std::string address = fmt::format("http://127.0.0.1:{}/", port);
  const std::map<std::string, std::string> page{{"/", "<!doctype html><p>the server is up</p>"}};
  // Once from the menu's item, once from its key.
  const std::function<void()> reloads[] = {
      [&] { on_menu_event(shell_, updates_, menu_id::reload); },
      [&] { EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(main_->gtk_window()), GDK_KEY_r, GDK_CONTROL_MASK)); },
  };
  // Each round starts with the port closed again, because the server `up` ends with the body of
  // the loop.
  for (const auto& reload : reloads) {
    ASSERT_TRUE(main_->navigate(address));
    ASSERT_TRUE(pelmo_test::run_until([&] { return main_->failed_address() == address; }));
    // WebKit's error page, under the address that failed.
    ASSERT_TRUE(pelmo_test::wait_loaded(*main_, address));
    EXPECT_NE(pelmo_test::page_text(*main_).find("Could not connect"), std::string::npos) << pelmo_test::page_text(*main_);
    // Started only once the failure has been seen, or the first load could succeed and there would
    // be nothing to recover from.
    pelmo_test::PageServer up(page, port);
    // On another port the reload would still go to the old address and never reach this server.
    ASSERT_EQ(up.port(), port);
    reload();
    EXPECT_TRUE(pelmo_test::run_until([&] { return !up.requests().empty(); })) << "the reload reaches the server";
    EXPECT_TRUE(pelmo_test::run_until([&] { return pelmo_test::page_text(*main_) == "the server is up"; }))
        << pelmo_test::page_text(*main_);
    // Being empty again also matters to the next round, whose wait for failed_address() would
    // otherwise be met by the old failure.
    EXPECT_EQ(main_->failed_address(), "");
  }
  EXPECT_TRUE(pelmo_test::screenshot(*main_, "menu-reload-after-failure"));
  // A page that loaded reloads itself.
  const std::size_t before = page_loads();
  ASSERT_TRUE(main_->navigate(server_.origin() + "/"));
  ASSERT_TRUE(pelmo_test::wait_loaded(*main_, server_.origin()));
  ASSERT_TRUE(pelmo_test::run_until([&] { return page_loads() > before; }));
  on_menu_event(shell_, updates_, menu_id::reload);
  // The navigation accounts for one load and the reload for the next: if before is 1, the
  // navigation makes it 2 and the reload must make it 3.
  EXPECT_TRUE(pelmo_test::run_until([&] { return page_loads() > before + 1; }));
}

TEST_F(MainWindow, EveryWindowShowsTheMenuAndItsKeysActOnTheMainWindow) {
  int quits = 0;
  // Called when the main window is already open and the other two are not, so both an open window
  // and later ones must get the menu. The quit callback only counts, which lets Ctrl+Q be pressed
  // without ending the test.
  set_app_menu(*windows_, shell_, updates_, AboutInfo{"Pelmo", "0.3.0", "", ""}, [&quits] { ++quits; });
  on_menu_event(shell_, updates_, menu_id::tools);
  auto tools = windows_->find("tools");
  ASSERT_TRUE(tools);
  auto device = windows_->create(window::WindowSpec{.label = "device-0", .address = server_.origin() + "/", .title = "r1"});
  ASSERT_TRUE(device) << device.error();
  for (auto* w : {main_.get(), tools.get(), device->get()})
    for (auto [menu, item] : {std::pair{"Pelmo", "Quit"}, {"Edit", "Copy"}, {"Server", "Reload"}})
      EXPECT_TRUE(menu_item(*w, menu, item)) << w->label() << ": " << menu << " > " << item;

  const std::size_t before = page_loads();
  for (auto* w : {tools.get(), device->get()}) {
    // Counted afresh for each window, so that the reload from the first does not pass for the
    // second's.
    const std::size_t loads = page_loads();
    EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(w->gtk_window()), GDK_KEY_r, GDK_CONTROL_MASK)) << w->label();
    EXPECT_TRUE(pelmo_test::run_until([&] { return page_loads() > loads; })) << "Ctrl+R in " << w->label();
  }
  EXPECT_GT(page_loads(), before);
  gtk_menu_item_activate(menu_item(*tools, "Server", "Change server\u2026"));
  EXPECT_TRUE(pelmo_test::wait_loaded(*main_, "pelmo://shell.invalid/index.html"));
  // Back to the server's page first, or the connect page left by the menu item would already
  // satisfy the wait after Ctrl+Shift+S.
  ASSERT_TRUE(main_->navigate(server_.origin() + "/"));
  ASSERT_TRUE(pelmo_test::wait_loaded(*main_, server_.origin()));
  EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT((*device)->gtk_window()), GDK_KEY_s,
                                        GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK)));
  EXPECT_TRUE(pelmo_test::wait_loaded(*main_, "pelmo://shell.invalid/index.html")) << "Ctrl+Shift+S in a device window";
  EXPECT_EQ((*device)->url(), server_.origin() + "/") << "the device window keeps its page";
  EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT((*device)->gtk_window()), GDK_KEY_q, GDK_CONTROL_MASK));
  // Exactly one: a key pressed in one window must not run the callback once for each window that
  // shows the menu.
  EXPECT_EQ(quits, 1);
  EXPECT_TRUE(pelmo_test::screenshot_display("menu-in-every-window"));
}

TEST_F(MainWindow, TheConfiguredSizesAreTheWebViewsBelowTheMenu) {
  set_app_menu(*windows_, shell_, updates_, AboutInfo{"Pelmo", "0.3.0", "", ""}, [] {});
  // Width and height are meant for the web view, so the window itself has to be taller by the menu
  // bar.
  auto made = windows_->create(window::WindowSpec{.label = "device-0", .address = server_.origin() + "/", .title = "Pelmo",
                                                  .width = 1240, .height = 820, .min_width = 800, .min_height = 500});
  ASSERT_TRUE(made) << made.error();
  window::WebWindow& w = **made;
  ASSERT_TRUE(menu_item(w, "Server", "Reload"));
  EXPECT_TRUE(pelmo_test::run_until([&] { return view_size(w).width == 1240 && view_size(w).height == 820; }))
      << view_size(w).width << "x" << view_size(w).height;
  // inner_size() includes the menu bar and the view does not: 850 against 820 would make the bar
  // 30. The height depends on the theme, so it is measured and used again for the position below.
  const int bar = w.inner_size().height - view_size(w).height;
  EXPECT_GT(bar, 10) << "the menu bar stands above the page";

  // Smaller than the least size: the window takes its least size, and stands
  // on the screen from there (the test display is 1280 x 800).
  keep_on_top(w, "420x300");
  EXPECT_TRUE(w.keep_above());
  EXPECT_TRUE(pelmo_test::run_until([&] { return view_size(w).width == 800 && view_size(w).height == 500; }))
      << view_size(w).width << "x" << view_size(w).height;
  // Placed 16 from the right edge and 60 from the bottom: x is 464, and y is 240 less the bar, so
  // 210 with a bar of 30. The bar is added because the least size is the view's, not the window's.
  const window::Point at{1280 - 800 - 16, 800 - (500 + bar) - 60};
  EXPECT_TRUE(pelmo_test::run_until([&] {
    window::Point p = w.outer_position();
    return p.x == at.x && p.y == at.y;
  })) << w.outer_position().x << "," << w.outer_position().y;
  EXPECT_TRUE(pelmo_test::screenshot_display("on-top-least-size"));

  // A size above the least one is taken as asked.
  keep_on_top(w, "900x640");
  // Unlike the least size, the size asked for here covers the menu bar too, so the view gets 640
  // less the bar. The position therefore needs no bar added: x is 364 and y is 100.
  EXPECT_TRUE(pelmo_test::run_until([&] { return w.inner_size().width == 900 && w.inner_size().height == 640; }));
  EXPECT_TRUE(pelmo_test::run_until([&] {
    window::Point p = w.outer_position();
    return p.x == 1280 - 900 - 16 && p.y == 800 - 640 - 60;
  })) << w.outer_position().x << "," << w.outer_position().y;
}

TEST_F(MainWindow, TheAboutBoxShowsTheProgramsIcon) {
  set_app_menu(*windows_, shell_, updates_, program_about("0.3.0"), [] {});
  GtkMenuItem* about = menu_item(*main_, "Pelmo", "About Pelmo");
  ASSERT_TRUE(about);
  gtk_menu_item_activate(about);
  GtkAboutDialog* dialog = nullptr;
  // Nothing hands the dialog back, so it is looked for among the program's top-level windows until
  // one is visible. Only the list is freed; the windows in it stay GTK's.
  ASSERT_TRUE(pelmo_test::run_until([&] {
    GList* all = gtk_window_list_toplevels();
    for (GList* t = all; t; t = t->next)
      if (GTK_IS_ABOUT_DIALOG(t->data) && gtk_widget_get_visible(GTK_WIDGET(t->data))) dialog = GTK_ABOUT_DIALOG(t->data);
    g_list_free(all);
    return dialog != nullptr;
  }));
  EXPECT_STREQ(gtk_about_dialog_get_program_name(dialog), "Pelmo");
  EXPECT_STREQ(gtk_about_dialog_get_version(dialog), "0.3.0");
  GdkPixbuf* logo = gtk_about_dialog_get_logo(dialog);
  ASSERT_TRUE(logo) << "a placeholder in place of the program's icon";
  EXPECT_EQ(gdk_pixbuf_get_width(logo), 128);
  EXPECT_EQ(gdk_pixbuf_get_height(logo), 128);
  // Gives the dialog time to be drawn before the display is captured.
  pelmo_test::run_for(300ms);
  EXPECT_TRUE(pelmo_test::screenshot_display("about-box"));
  // Closed by hand, since the dialog is a window of its own and would stay open after the test.
  // The logo is the dialog's, so neither may be used past this point.
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace
}  // namespace pelmo_desktop
