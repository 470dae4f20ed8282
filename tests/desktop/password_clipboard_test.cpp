// The password on the clipboard as other programs see it (xclip on the test's
// own Xvfb display), and its clearing after the hold, shortened here.
#include "tools/password_clipboard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gtk/gtk.h>

#include "command.h"
#include "gtk_session.h"
#include "window/clipboard.h"

namespace pelmo_desktop::tools {
namespace {

using namespace std::chrono_literals;

class PasswordClipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why_not;
    session_ = pelmo_test::GtkSession::get(why_not);
    if (session_ == nullptr) GTEST_SKIP() << why_not;
    if (::access("/usr/bin/xclip", X_OK) != 0) GTEST_SKIP() << "this test reads the clipboard with xclip (scripts/setup.sh --tests)";
    session_->run([] { window::empty_clipboard(); });
  }

  // What another program reads, for `target` (the text when empty); none when it gets nothing.
  std::optional<std::string> outside(const std::string& target = {}) const {
    auto read = pelmo_test::run_command("xclip -selection clipboard -o" + (target.empty() ? "" : " -t " + target) +
                                        " 2>/dev/null");
    if (read.status != 0) return std::nullopt;
    return read.output;
  }
  std::expected<void, std::string> copy(const std::string& password, std::chrono::milliseconds hold) {
    return session_->run([&] { return copy_password(password, hold); });
  }
  void user_copies(const std::string& text) {
    session_->run([&] { gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), -1); });
  }

  pelmo_test::GtkSession* session_ = nullptr;
};

TEST_F(PasswordClipboard, OtherProgramsGetTheTextMarkedSecretUntilTheHoldEnds) {
  const std::string password = "p\u00e4ss \"w\u00f6rd\"";
  ASSERT_TRUE(copy(password, 1500ms));
  EXPECT_EQ(outside(), password);
  EXPECT_EQ(outside("x-kde-passwordManagerHint"), "secret");
  const auto targets = outside("TARGETS");
  ASSERT_TRUE(targets);
  EXPECT_NE(targets->find("UTF8_STRING"), std::string::npos) << *targets;
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(outside(), std::nullopt);
}

TEST_F(PasswordClipboard, AClipboardChangedMeanwhileIsLeftAlone) {
  ASSERT_TRUE(copy("first", 500ms));
  user_copies("the user's own text");
  std::this_thread::sleep_for(900ms);
  EXPECT_EQ(outside(), "the user's own text");
}

TEST_F(PasswordClipboard, EachLaunchClearsOnlyItsOwnPassword) {
  ASSERT_TRUE(copy("first", 500ms));
  ASSERT_TRUE(copy("second", 1200ms));
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(outside(), "second");
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(outside(), std::nullopt);

  // The same password twice: the first hold to end takes it off.
  ASSERT_TRUE(copy("same", 400ms));
  ASSERT_TRUE(copy("same", 5000ms));
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(outside(), std::nullopt);
}

}  // namespace
}  // namespace pelmo_desktop::tools
