#pragma once

#include <filesystem>
#include <string>

namespace pelmo_test {

// A private X display for the desktop tests: an Xvfb on a free display
// number (it picks one itself, -displayfd), with its own HOME and XDG folders,
// and the environment WebKitGTK needs under Xvfb (no compositing, software
// GL, no accessibility bus). Started once per test process; GTK is
// initialised on it in this process, and programs the test starts inherit the
// same environment (ChildProcess), so they show on the same display.
//
//   auto* session = DesktopSession::get();
//   if (!session) GTEST_SKIP() << DesktopSession::unavailable_reason();
class DesktopSession {
 public:
  // The session, started on first use; nullptr when there is no Xvfb or GTK
  // cannot open the display.
  static DesktopSession* get();
  // Why get() gave nullptr.
  static const std::string& unavailable_reason();

  const std::string& display() const { return display_; }  // ":12"
  const std::filesystem::path& home() const { return home_; }
  // $XDG_DATA_HOME: the desktop's data folder is data_home() / "Pelmo".
  std::filesystem::path data_home() const { return home_ / ".local/share"; }
  // Where screenshots go: $PELMO_TEST_BIN/desktop-screenshots (build/ by default).
  static std::filesystem::path screenshot_dir();

  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;
  ~DesktopSession();

 private:
  DesktopSession() = default;
  bool start(std::string& why);

  int xvfb_pid_ = -1;
  std::string display_;
  std::filesystem::path root_;  // removed when the session ends
  std::filesystem::path home_;
};

}  // namespace pelmo_test
