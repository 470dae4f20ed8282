// The password on the clipboard as other programs see it (xclip on the test's
// own Xvfb display), and its clearing after the hold, shortened here.
#include "tools/password_clipboard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include <gtk/gtk.h>

#include "desktop_session.h"
#include "gtk_driver.h"
#include "outside_clipboard.h"
#include "window/clipboard.h"

namespace pelmo_desktop::tools {

namespace {

using namespace std::chrono_literals;

class PasswordClipboard : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp and the test body is then not run, so the tests can count on
  // both a display and xclip. Emptying the clipboard keeps text left by an earlier test from being
  // read as this one's result.
  void SetUp() override {
    if (pelmo_test::DesktopSession::get() == nullptr) GTEST_SKIP() << pelmo_test::DesktopSession::unavailable_reason();
    if (!pelmo_test::have_xclip()) GTEST_SKIP() << "this test reads the clipboard with xclip (scripts/setup.sh --tests)";
    window::empty_clipboard();
  }

  std::expected<void, std::string> copy(const std::string& password, std::chrono::milliseconds hold) {
    return copy_password(password, hold);
  }
  // Replaces the clipboard as a copy by the user would. The -1 tells GTK to take the length up to
  // the terminating zero.
  void user_copies(const std::string& text) {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), -1);
  }
};

TEST_F(PasswordClipboard, OtherProgramsGetTheTextMarkedSecretUntilTheHoldEnds) {
  // Umlauts and quotes show that the text arrives as UTF-8 with nothing escaped or lost.
  const std::string password = "p\u00e4ss \"w\u00f6rd\"";
  ASSERT_TRUE(copy(password, 1500ms));
  EXPECT_EQ(pelmo_test::outside_clipboard(), password);
  EXPECT_EQ(pelmo_test::outside_clipboard("x-kde-passwordManagerHint"), "secret");
  const auto targets = pelmo_test::outside_clipboard("TARGETS");
  ASSERT_TRUE(targets);
  EXPECT_NE(targets->find("UTF8_STRING"), std::string::npos) << *targets;
  // Half a second longer than the hold, to leave room for a late timer.
  pelmo_test::run_for(2s);
  EXPECT_EQ(pelmo_test::outside_clipboard(), std::nullopt);
}

TEST_F(PasswordClipboard, AClipboardChangedMeanwhileIsLeftAlone) {
  ASSERT_TRUE(copy("first", 500ms));
  // Happens well before the 500 ms hold ends, so the clearing finds foreign text and has to leave
  // it.
  user_copies("the user's own text");
  pelmo_test::run_for(900ms);
  EXPECT_EQ(pelmo_test::outside_clipboard(), "the user's own text");
}

TEST_F(PasswordClipboard, EachLaunchClearsOnlyItsOwnPassword) {
  ASSERT_TRUE(copy("first", 500ms));
  ASSERT_TRUE(copy("second", 1200ms));
  // At about 800 ms the first hold (500 ms) is over and the second (1200 ms) is not. The next wait
  // brings the time to about 1600 ms, past both.
  pelmo_test::run_for(800ms);
  EXPECT_EQ(pelmo_test::outside_clipboard(), "second");
  pelmo_test::run_for(800ms);
  EXPECT_EQ(pelmo_test::outside_clipboard(), std::nullopt);

  // The same password twice: the first hold to end takes it off.
  ASSERT_TRUE(copy("same", 400ms));
  // After 800 ms the second hold still has more than four seconds to run, yet the clipboard is
  // already empty: the end of the 400 ms hold also removes the same text copied later.
  ASSERT_TRUE(copy("same", 5000ms));
  pelmo_test::run_for(800ms);
  EXPECT_EQ(pelmo_test::outside_clipboard(), std::nullopt);
}

}  // namespace
}  // namespace pelmo_desktop::tools
