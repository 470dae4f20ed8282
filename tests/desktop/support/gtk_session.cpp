/*
 * Starts a private X server and runs GTK's main loop on a detached thread, once per process. The
 * order matters: the server gives the display name, the environment is set from it, and only then
 * does GTK start, because GTK and WebKit read those variables as they start up. The session
 * pointer is set only after all of it worked; otherwise the stored reason is given to every later
 * caller, with no second attempt.
 */
#include "gtk_session.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtk/gtk.h>

namespace pelmo_test {

namespace {

// Starts Xvfb on a display it chooses itself; its number, or empty.
std::string start_xvfb(std::string& why_not) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) {
    why_not = "this test needs a display: Xvfb is not installed (scripts/setup.sh --tests)";
    return {};
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    why_not = "no pipe for Xvfb";
    return {};
  }
  const std::string fd_text = std::to_string(fds[1]);
  std::vector<std::string> words = {"/usr/bin/Xvfb", "-displayfd", fd_text, "-nolisten", "tcp",
                                    "-screen",       "0",          "1600x1200x24"};
  // The argument array is built before the fork, so the child needs no allocation, which could
  // hang on a lock another thread held at the fork. Its pointers refer into words, which must stay
  // unchanged.
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Xvfb ends with the test program that started it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::fcntl(fds[1], F_SETFD, 0);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent's write end is closed by now, so a child that dies early gives end of file instead
  // of a long wait. The 20 seconds apply to each byte; "99" and a newline become ":99".
  std::string number;
  char c;
  pollfd p{fds[0], POLLIN, 0};
  while (::poll(&p, 1, 20000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  if (pid < 0 || number.empty()) why_not = "Xvfb did not start";
  return number.empty() ? std::string() : ":" + number;
}

}  // namespace

GtkSession* GtkSession::get(std::string& why_not) {
  static std::once_flag once;
  static GtkSession* session = nullptr;
  static std::string reason;
  std::call_once(once, [] {
    std::string display = start_xvfb(reason);
    if (display.empty()) return;
    ::setenv("DISPLAY", display.c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    std::promise<bool> started;
    auto up = started.get_future();
    // GTK lives on this thread until the process ends.
    std::thread([&started] {
      // GTK is initialised on the thread that will run its loop. The result is handed over before
      // gtk_main, which does not return while the loop runs.
      if (!gtk_init_check(nullptr, nullptr)) {
        started.set_value(false);
        return;
      }
      started.set_value(true);
      gtk_main();
    }).detach();
    if (!up.get()) {
      reason = "GTK did not start on the Xvfb display";
      return;
    }
    static GtkSession made;
    made.display_ = display;
    session = &made;
  });
  if (session == nullptr) why_not = reason;
  return session;
}

}  // namespace pelmo_test
