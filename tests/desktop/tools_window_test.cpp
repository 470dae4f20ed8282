/*
 * Checks the fixed description of the tools window, and that opening it twice in a desktop session
 * reuses the one window under its label.
 */
#include "tools/tools_window.h"

#include <gtest/gtest.h>

#include "desktop_session.h"
#include "gtk_driver.h"
#include "window/windows.h"

namespace pelmo_desktop::tools {
namespace {

TEST(ToolsWindow, TheSpec) {
  const auto spec = tools_window_spec();
  EXPECT_EQ(spec.label, "tools");
  EXPECT_EQ(spec.address, "tools.html");
  EXPECT_EQ(spec.title, "WinBox");
  EXPECT_EQ(spec.width, 560);
  EXPECT_EQ(spec.height, 360);
  EXPECT_EQ(spec.min_width, 460);
  EXPECT_EQ(spec.min_height, 300);
  EXPECT_FALSE(spec.private_context);
  EXPECT_TRUE(spec.init_scripts.empty());
}

TEST(ToolsWindow, BuiltOnceThenBroughtForward) {
  if (pelmo_test::DesktopSession::get() == nullptr) GTEST_SKIP() << pelmo_test::DesktopSession::unavailable_reason();
  window::Windows windows(window::LayerOptions{});
  ASSERT_TRUE(open_tools_window(windows));
  auto first = windows.find("tools");
  ASSERT_TRUE(first);
  // Hidden rather than closed, so the second call has to find the window still registered and show
  // it again.
  first->hide();
  ASSERT_TRUE(open_tools_window(windows));
  EXPECT_EQ(windows.all().size(), 1u);
  EXPECT_EQ(windows.find("tools"), first);
  // Polled rather than read once, since the window may become visible only after the call has
  // returned.
  EXPECT_TRUE(pelmo_test::run_until([&] { return first->visible(); }));
  EXPECT_EQ(first->title(), "WinBox");
}

}  // namespace
}  // namespace pelmo_desktop::tools
