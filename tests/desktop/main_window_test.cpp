// The main window's menu on a real window under Xvfb: each item's handler,
// the keys Ctrl+R and Ctrl+Shift+S, and ids that are not the menu's.
#include "main_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "desktop_session.h"
#include "dispatch.h"
#include "gtk_driver.h"
#include "page_server.h"
#include "shell_window_test.h"
#include "window/address.h"
#include "window/call_route.h"

namespace pelmo_desktop {
namespace {

using namespace std::chrono_literals;

class MainWindow : public pelmo_test::ShellWindowTest {
 protected:
  void SetUp() override {
    ShellWindowTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto main = windows_->create(window::WindowSpec{.label = "main", .address = server_.origin() + "/", .title = "Pelmo"});
    ASSERT_TRUE(main) << main.error();
    main_ = *main;
    ASSERT_TRUE(pelmo_test::wait_loaded(*main_, server_.origin()));
  }
  std::size_t page_loads() const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r == "/";
    return n;
  }

  pelmo_test::PageServer server_{std::map<std::string, std::string>{{"/", "<!doctype html><title>daemon</title><p>the daemon's page</p>"}}};
  std::shared_ptr<const update::App> updates_ = std::make_shared<update::App>();
  std::shared_ptr<window::WebWindow> main_;
};

TEST_F(MainWindow, EachMenuItemRunsItsHandler) {
  // Ids the menu does not have do nothing.
  on_menu_event(shell_, updates_, "Change");
  on_menu_event(shell_, updates_, "about");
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
  EXPECT_EQ(windows_->all().size(), 2u) << "a second choice brings the same window forward";

  on_menu_event(shell_, updates_, menu_id::change);
  EXPECT_TRUE(pelmo_test::wait_loaded(*main_, "pelmo://shell.invalid/index.html"));
  EXPECT_FALSE(std::filesystem::exists(session_->data_home() / "Pelmo" / "desktop.json"))
      << "showing the connect page changes no settings";
  EXPECT_TRUE(pelmo_test::screenshot(*main_, "menu-change-server"));
}

TEST_F(MainWindow, TheMenusKeysActAsItsItems) {
  GtkAccelGroup* keys = gtk_accel_group_new();
  gtk_window_add_accel_group(main_->gtk_window(), keys);
  g_object_unref(keys);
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

}  // namespace
}  // namespace pelmo_desktop
