// How long the program's loop runs, in real windows under Xvfb: until the
// last window closes, whichever it is; from its start until its first window
// exists; and while a hold lives, windows or not. Needs a display: skips with
// the reason without one.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop_session.h"
#include "window/application.h"
#include "window/main_thread.h"

namespace {

using namespace pelmo_desktop::window;

// How a loop ended: its status, and whether it ended by itself (not by the
// guard that ends a loop still running after a minute, so that a loop that
// never ends fails the test rather than hanging it).
struct Ended {
  int status = -1;
  bool by_itself = false;
};

// An application whose loop a test runs. Once the loop has ended, GLib still
// runs what was queued for it, after the application's shutdown: a job tells
// the loop's end from its own with running().
class Loop {
 public:
  Loop() {
    g_signal_connect(app_.gtk_application(), "shutdown",
                     G_CALLBACK(+[](GApplication*, gpointer ended) { *static_cast<bool*>(ended) = true; }),
                     &shut_down_);
  }

  Ended run(std::function<void(Application&)> setup) {
    struct Guard {
      Application* app;
      bool fired = false;
    } guard{&app_};
    const guint id = g_timeout_add_seconds(
        60,
        [](gpointer data) -> gboolean {
          auto* g = static_cast<Guard*>(data);
          g->fired = true;
          g->app->quit();
          return G_SOURCE_REMOVE;
        },
        &guard);
    const int status = app_.run(std::move(setup));
    if (!guard.fired) g_source_remove(id);
    return {status, !guard.fired};
  }

  bool running() const { return !shut_down_; }

 private:
  Application app_{"org.pelmo.desktop.test", LayerOptions{}};
  bool shut_down_ = false;
};

WindowSpec window(const std::string& label) { return WindowSpec{.label = label, .title = label}; }

class ApplicationLoop : public testing::Test {
 protected:
  void SetUp() override {
    if (!pelmo_test::DesktopSession::get())
      GTEST_SKIP() << "needs a display: " << pelmo_test::DesktopSession::unavailable_reason();
  }
};

// The main window and a device window, closed in either order, as a window
// manager's close box does: the first close leaves the loop running (a job
// posted after it still runs), the second ends it with status 0.
TEST_F(ApplicationLoop, TheLoopEndsWhenTheLastWindowClosesWhicheverItIs) {
  const std::vector<std::vector<std::string>> orders = {{"main", "device-0"}, {"device-0", "main"}};
  for (const auto& order : orders) {
    Loop loop;
    bool after_first = false;
    const Ended ended = loop.run([&](Application& a) {
      for (const auto& label : {"main", "device-0"}) ASSERT_TRUE(a.windows().create(window(label)));
      post_to_main([&] {
        a.windows().find(order[0])->close();
        post_to_main([&] {
          auto second = a.windows().find(order[1]);
          after_first = loop.running() && second != nullptr;
          if (second) second->close();
        });
      });
    });
    EXPECT_TRUE(ended.by_itself) << order[0] << " first";
    EXPECT_EQ(ended.status, 0) << order[0] << " first";
    EXPECT_TRUE(after_first) << "the loop ended when " << order[0] << " closed";
  }
}

// A start whose first window comes later, from the loop itself: the loop
// waits for it, then ends when it closes.
TEST_F(ApplicationLoop, BeforeItsFirstWindowTheLoopRunsAndItEndsWhenThatOneCloses) {
  Loop loop;
  bool made = false;
  const Ended ended = loop.run([&](Application& a) {
    post_to_main([&] {
      made = loop.running() && a.windows().create(window("main")).has_value();
      post_to_main([&] {
        if (auto main = a.windows().find("main")) main->close();
      });
    });
  });
  EXPECT_TRUE(made) << "the loop ended before its first window";
  EXPECT_TRUE(ended.by_itself);
  EXPECT_EQ(ended.status, 0);
}

// A hold, taken on the GTK thread or from another one, keeps the loop past
// its last window until the hold goes; then the loop ends by itself.
TEST_F(ApplicationLoop, AHoldKeepsTheLoopPastItsLastWindowUntilItGoes) {
  for (const bool from_another_thread : {false, true}) {
    const char* where = from_another_thread ? "from another thread" : "on the GTK thread";
    Loop loop;
    std::optional<RunHold> hold;
    bool after_close = false;
    const Ended ended = loop.run([&](Application& a) {
      ASSERT_TRUE(a.windows().create(window("main")));
      if (from_another_thread)
        std::thread([&] { hold.emplace(a.hold()); }).join();
      else
        hold.emplace(a.hold());
      // After the hold: one taken from another thread holds from the loop's next turn.
      post_to_main([&] {
        a.windows().find("main")->close();
        post_to_main([&] {
          after_close = loop.running();
          hold->reset();
        });
      });
    });
    EXPECT_TRUE(after_close) << "the loop ended with its window, the hold taken " << where;
    EXPECT_TRUE(ended.by_itself) << where;
    EXPECT_EQ(ended.status, 0) << where;
  }
}

}  // namespace
