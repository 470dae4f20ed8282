#include "gtk_session.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include <gtk/gtk.h>

#include "child_process.h"
#include "temp_dir.h"

namespace pelmo_test {
namespace {

struct Started {
  std::unique_ptr<TempDir> dir;
  std::unique_ptr<ChildProcess> xvfb;
  std::thread loop;
  std::string failure;
  bool ok = false;

  Started() = default;
  Started(Started&&) = default;
  // The loop ends before its display goes: GTK ends the process when the
  // display it still reads from vanishes.
  ~Started() {
    if (loop.joinable()) {
      g_main_context_invoke(
          nullptr,
          [](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
          },
          nullptr);
      loop.join();
    }
  }
};

// Xvfb writes the display number it chose to the descriptor it is given. With
// -terminate it also ends when this process's connection does, even after a crash.
std::string start_xvfb(Started& s) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "no pipe for Xvfb";
  ::fcntl(fds[1], F_SETFD, 0);  // the write end goes to Xvfb
  s.dir = std::make_unique<TempDir>();
  s.xvfb = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-terminate",
                               "-screen", "0", "1280x1024x24"},
      *s.dir / "xvfb.log");
  ::close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  while (::poll(&p, 1, 10'000) == 1) {
    char c = 0;
    if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  ::close(fds[0]);
  if (number.empty()) return "Xvfb did not start: " + s.xvfb->output();
  ::setenv("DISPLAY", (":" + number).c_str(), 1);
  return {};
}

}  // namespace

GtkSession* GtkSession::get(std::string* why) {
  static Started started = [] {
    Started s;
    if (::access("/usr/bin/Xvfb", X_OK) != 0) {
      s.failure = "this test needs a display: Xvfb is not installed (scripts/setup.sh --tests)";
      return s;
    }
    if (auto failed = start_xvfb(s); !failed.empty()) {
      s.failure = failed;
      return s;
    }
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    auto ready = std::make_shared<std::promise<bool>>();
    auto up = ready->get_future();
    s.loop = std::thread([ready] {
      const bool ok = gtk_init_check(nullptr, nullptr);
      ready->set_value(ok);
      if (ok) gtk_main();
    });
    s.ok = up.get();
    if (!s.ok) s.failure = "GTK could not open the display";
    return s;
  }();
  static GtkSession session;
  if (!started.ok) {
    if (why != nullptr) *why = started.failure;
    return nullptr;
  }
  return &session;
}

void GtkSession::run(const std::function<void()>& job) {
  std::promise<void> done;
  struct Call {
    const std::function<void()>* job;
    std::promise<void>* done;
  } call{&job, &done};
  g_main_context_invoke(
      nullptr,
      [](gpointer p) -> gboolean {
        auto* c = static_cast<Call*>(p);
        (*c->job)();
        c->done->set_value();
        return G_SOURCE_REMOVE;
      },
      &call);
  done.get_future().wait();
}

}  // namespace pelmo_test
