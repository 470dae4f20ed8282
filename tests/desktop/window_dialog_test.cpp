/*
 * Checks message dialogs by opening real GTK dialogs and working their widgets from the test
 * thread. A test asks through show, which turns the dialog's callback into a future, and find runs
 * the loop until a visible dialog carries the expected text. The test then ends that dialog by a
 * button, the close box or Escape, and answered runs the loop again until the future is ready.
 * Lookup is by text alone, so dialogs that are open together need texts of their own.
 */
#include "window/dialog.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "desktop_session.h"
#include "gtk_driver.h"
#include "commands/shell_runtime.h"
#include "update/dialogs.h"

namespace pelmo_desktop::window {
namespace {

using namespace std::chrono_literals;

// What the test reads of an open dialog, through GTK.
struct Seen {
  std::string title;
  std::string text;
  GtkMessageType type = GTK_MESSAGE_OTHER;
  std::vector<std::string> buttons;  // labels in widget order
  bool underlines = false;           // some button takes "_" for a mnemonic
};

// Walks the widget tree depth first. gtk_container_forall also reaches internal children, which
// gtk_container_foreach would pass over.
void collect_buttons(GtkWidget* widget, Seen& seen) {
  if (GTK_IS_BUTTON(widget)) {
    const char* label = gtk_button_get_label(GTK_BUTTON(widget));
    // A button without a label still gets an entry, so the count and order stay true, and no
    // string is built from a null pointer.
    seen.buttons.emplace_back(label != nullptr ? label : "");
    seen.underlines = seen.underlines || gtk_button_get_use_underline(GTK_BUTTON(widget));
    // A button is itself a container; stopping here keeps the walk out of its label.
    return;
  }
  if (GTK_IS_CONTAINER(widget))
    gtk_container_forall(
        GTK_CONTAINER(widget), [](GtkWidget* child, gpointer out) { collect_buttons(child, *static_cast<Seen*>(out)); },
        &seen);
}

class WindowDialog : public ::testing::Test {
 protected:
  // The test thread is the GTK thread: the dialogs show while it runs the loop.
  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running, so the bodies need no check of
    // their own.
    if (pelmo_test::DesktopSession::get() == nullptr) GTEST_SKIP() << pelmo_test::DesktopSession::unavailable_reason();
  }

  // The visible message dialog whose text is `text`, waited for.
  static GtkWidget* find(const std::string& text) {
    GtkWidget* found = nullptr;
    pelmo_test::run_until(
        [&] {
          // The list is fetched anew on each poll, because the dialog may appear only after the
          // loop has run. The caller owns the list but holds no reference to the windows in it.
          GList* tops = gtk_window_list_toplevels();
          for (GList* l = tops; l != nullptr; l = l->next) {
            auto* w = GTK_WIDGET(l->data);
            if (!GTK_IS_MESSAGE_DIALOG(w) || !gtk_widget_get_visible(w)) continue;
            gchar* t = nullptr;
            g_object_get(w, "text", &t, nullptr);
            // The comparison must come before the g_free: g_object_get hands out a copy of the
            // text that belongs to the caller.
            if (t != nullptr && text == t) found = w;
            g_free(t);
          }
          g_list_free(tops);
          return found != nullptr;
        },
        10s);
    // ADD_FAILURE records the failure but does not leave the test, so callers must still check for
    // null before they use the result.
    if (found == nullptr) ADD_FAILURE() << "no dialog shows " << text;
    return found;
  }

  static Seen read(GtkWidget* dialog) {
    Seen seen;
    seen.title = gtk_window_get_title(GTK_WINDOW(dialog));
    gchar* t = nullptr;
    // Varargs carry no type check: each pointer must fit its property, and the closing null ends
    // the list.
    g_object_get(dialog, "text", &t, "message-type", &seen.type, nullptr);
    seen.text = t;
    g_free(t);
    collect_buttons(dialog, seen);
    return seen;
  }

  static void press(GtkWidget* dialog, int response) {
    // Clicks the actual button instead of sending the response, so the link from button to
    // response is tested too. The dialog must have a button for this response.
    gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response)));
  }

  static bool still_open(GtkWidget* dialog) {
    GList* tops = gtk_window_list_toplevels();
    // Compares the pointer without following it, so the question can be asked of a dialog that has
    // already been destroyed.
    const bool open = g_list_find(tops, dialog) != nullptr;
    g_list_free(tops);
    return open;
  }

  static std::future<bool> show(MessageDialog dialog) {
    // The promise must outlive this function, so the callback shares its ownership. A second
    // answer would make set_value throw, which means each dialog may answer once.
    auto answer = std::make_shared<std::promise<bool>>();
    auto future = answer->get_future();
    show_message_dialog(std::move(dialog), [answer](bool yes) { answer->set_value(yes); });
    return future;
  }
};

// Runs the loop until the answer has come.
bool answered(std::future<bool>& f) {
  // A wait of zero only polls. Blocking on the future here would stop the very loop that has to
  // deliver the answer.
  return pelmo_test::run_until([&] { return f.wait_for(0s) == std::future_status::ready; }, 10s);
}

TEST_F(WindowDialog, AQuestionShowsItsTitleTextAndButtonsAndTheFirstAccepts) {
  const std::string text = "Pelmo 0.4.0 is available. This is 0.3.0.\n\nInstall it now? Pelmo restarts and "
                           "reconnects to the same server.";
  auto answer = show({"Update Pelmo", text, DialogKind::Info, {"Install and restart", "Later"}});
  GtkWidget* dialog = find(text);
  ASSERT_NE(dialog, nullptr);
  Seen seen = read(dialog);
  EXPECT_EQ(seen.title, "Update Pelmo");
  EXPECT_EQ(seen.text, text);
  EXPECT_EQ(seen.type, GTK_MESSAGE_INFO);
  EXPECT_EQ(seen.buttons, (std::vector<std::string>{"Install and restart", "Later"}));
  // The labels are taken literally: an underscore in one would be shown and not turned into a
  // shortcut.
  EXPECT_FALSE(seen.underlines);
  press(dialog, GTK_RESPONSE_OK);
  ASSERT_TRUE(answered(answer));
  EXPECT_TRUE(answer.get());
  // By the time the answer is there, the dialog must be gone from the toplevels, not merely
  // hidden.
  EXPECT_FALSE(still_open(dialog));
}

TEST_F(WindowDialog, TheSecondButtonTheCloseBoxAndEscapeDecline) {
  struct Case {
    const char* what;
    void (*end)(GtkWidget*);
  };
  // The close box goes through gtk_window_close, which takes effect once the loop runs again.
  // Escape activates the key binding directly, so the case depends on neither keyboard focus nor a
  // window manager.
  const Case cases[] = {
      {"second button",
       [](GtkWidget* d) { gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL))); }},
      {"close box", [](GtkWidget* d) { gtk_window_close(GTK_WINDOW(d)); }},
      {"Escape", [](GtkWidget* d) { gtk_bindings_activate(G_OBJECT(d), GDK_KEY_Escape, GdkModifierType{}); }},
  };
  for (const auto& c : cases) {
    // The case's name makes the text unique, so find cannot pick up a dialog of an earlier case.
    const std::string text = std::string("Pelmo could not check for updates: ") + c.what;
    auto answer = show({"Pelmo update", text, DialogKind::Info, {"Open the download page", "Close"}});
    GtkWidget* dialog = find(text);
    ASSERT_NE(dialog, nullptr) << c.what;
    c.end(dialog);
    ASSERT_TRUE(answered(answer)) << c.what;
    EXPECT_FALSE(answer.get()) << c.what;
    EXPECT_FALSE(still_open(dialog)) << c.what;
  }
}

TEST_F(WindowDialog, AMessageWithoutButtonsHasOneOk) {
  auto answer = show({"Pelmo is up to date", "Pelmo 0.3.0 is the latest version.", DialogKind::Info, {}});
  GtkWidget* dialog = find("Pelmo 0.3.0 is the latest version.");
  ASSERT_NE(dialog, nullptr);
  Seen seen = read(dialog);
  EXPECT_EQ(seen.title, "Pelmo is up to date");
  // An empty button list yields a single button that answers to GTK_RESPONSE_OK. Its label keeps
  // the underscore of a mnemonic, unlike labels given by the caller.
  EXPECT_EQ(seen.buttons, std::vector<std::string>{"_OK"});
  press(dialog, GTK_RESPONSE_OK);
  ASSERT_TRUE(answered(answer));
}

// The updater's questions through the real dialogs: the asking tasks hold no
// thread while the dialogs are open, and each answer reaches its own caller.
TEST_F(WindowDialog, TwoOpenQuestionsAreAnsweredIndependently) {
  update::App app;  // the real dialogs
  // The coroutine reaches app through this closure, so the closure must live until both tasks have
  // finished. The message is taken by value and kept in the coroutine's own frame.
  auto asking = [&app](std::string message, std::promise<bool>* out) -> boost::asio::awaitable<void> {
    out->set_value(co_await update::ask(app, "Update Pelmo", message, "Install and restart", "Later"));
  };
  std::promise<bool> background, menu;
  boost::asio::co_spawn(shell_runtime().context(), asking("from the schedule", &background), boost::asio::detached);
  boost::asio::co_spawn(shell_runtime().context(), asking("from the menu", &menu), boost::asio::detached);
  GtkWidget* first = find("from the schedule");
  GtkWidget* second = find("from the menu");
  // Both dialogs are found before either is pressed, which shows that the first question does not
  // hold back the second.
  ASSERT_TRUE(first != nullptr && second != nullptr);
  press(second, GTK_RESPONSE_OK);
  // The future may be taken after the value was set, since the shared state exists from the
  // promise's construction.
  auto menu_answer = menu.get_future();
  ASSERT_TRUE(answered(menu_answer));
  EXPECT_TRUE(menu_answer.get());
  EXPECT_TRUE(still_open(first));
  press(first, GTK_RESPONSE_CANCEL);
  auto background_answer = background.get_future();
  ASSERT_TRUE(answered(background_answer));
  EXPECT_FALSE(background_answer.get());
}

// Asks once before and once after end_dialogs() with no main loop running,
// so the first request waits unshown; exits 0 when both declined.
[[noreturn]] void ask_around_the_end() {
  // Both start as true, so a callback that never runs leads to exit status 1 just as a wrong
  // answer does.
  bool first = true, second = true;
  const MessageDialog question{"Update Pelmo", "m", DialogKind::Info, {"Install and restart", "Later"}};
  show_message_dialog(question, [&](bool yes) { first = yes; });
  // The waiting request must be declined before the process exits, and the later one within its
  // own call, because the results are read right after it.
  end_dialogs();
  show_message_dialog(question, [&](bool yes) { second = yes; });
  std::exit(!first && !second ? 0 : 1);
}

// Once the event loop has ended, dialogs are not shown and count as no. Run in
// a child process of its own, since the end is for good.
TEST(WindowDialogEnd, DialogsAfterTheLoopHasEndedDecline) {
  // The threadsafe style runs the test binary again for the child instead of only forking, so the
  // child does not inherit a process whose other threads have vanished.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ask_around_the_end(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace pelmo_desktop::window
