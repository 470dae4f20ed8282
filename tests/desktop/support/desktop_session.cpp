#include "desktop_session.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <gtk/gtk.h>

#include <cstring>
#include <memory>
#include <vector>

namespace pelmo_test {

namespace {

std::string& reason() {
  static std::string text;
  return text;
}

// Reads the display number Xvfb writes to `fd`, waiting at most `ms`.
std::string read_display(int fd, int ms) {
  std::string text;
  for (int waited = 0; waited < ms;) {
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, 100);
    if (ready < 0) return {};
    if (ready == 0) {
      waited += 100;
      continue;
    }
    char buf[32];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return {};
    text.append(buf, static_cast<std::size_t>(n));
    if (text.find('\n') != std::string::npos) return text.substr(0, text.find('\n'));
  }
  return {};
}

}  // namespace

std::filesystem::path DesktopSession::screenshot_dir() {
  const char* bin = std::getenv("PELMO_TEST_BIN");
  return std::filesystem::path(bin && *bin ? bin : "build") / "desktop-screenshots";
}

DesktopSession* DesktopSession::get() {
  static std::unique_ptr<DesktopSession> session = [] {
    std::unique_ptr<DesktopSession> s(new DesktopSession());
    if (!s->start(reason())) s.reset();
    return s;
  }();
  return session.get();
}

const std::string& DesktopSession::unavailable_reason() { return reason(); }

bool DesktopSession::start(std::string& why) {
  char pattern[] = "/tmp/pelmo-desktop-XXXXXX";
  if (!mkdtemp(pattern)) {
    why = std::string("cannot make a temporary folder: ") + std::strerror(errno);
    return false;
  }
  root_ = pattern;
  home_ = root_ / "home";
  std::error_code error;
  for (const char* sub : {"home/.local/share", "home/.config", "home/.cache", "runtime"})
    std::filesystem::create_directories(root_ / sub, error);
  std::filesystem::permissions(root_ / "runtime", std::filesystem::perms::owner_all, error);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    why = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  pid_t pid = fork();
  if (pid == 0) {
    // Xvfb ends with the test process, however that ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The write end must survive exec: dup2 clears close-on-exec on the copy.
    dup2(fds[1], 3);
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    why = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  xvfb_pid_ = pid;
  // Xvfb writes its display once it listens; a missing one ends the pipe at
  // once, so the limit only bounds a server that hangs.
  std::string number = read_display(fds[0], 120000);
  close(fds[0]);
  if (number.empty()) {
    why = "Xvfb did not start (it is in the test packages: scripts/setup.sh --tests)";
    return false;
  }
  display_ = ":" + number;

  setenv("DISPLAY", display_.c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  setenv("GDK_BACKEND", "x11", 1);
  setenv("HOME", home_.c_str(), 1);
  setenv("XDG_DATA_HOME", (home_ / ".local/share").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home_ / ".cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GTK_A11Y", "none", 1);
  if (!gtk_init_check(nullptr, nullptr)) {
    why = "GTK cannot open the display " + display_;
    return false;
  }
  return true;
}

// Xvfb is left to end with the process (PR_SET_PDEATHSIG): ending it here,
// while GTK still holds its connection, would make GTK's exit fail.
DesktopSession::~DesktopSession() {
  std::error_code error;
  if (!root_.empty()) std::filesystem::remove_all(root_, error);
}

}  // namespace pelmo_test
