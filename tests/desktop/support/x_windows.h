#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmo_test {

// A top-level window on the tests' display.
struct TopWindow {
  unsigned long id = 0;  // the X window
  std::string title;     // as _NET_WM_NAME gives it
};

// A connection of its own to the tests' display ($DISPLAY) that does to a
// program's windows what a window manager does: finds them, sends them the
// close box's delete request and pings them. The display has no window
// manager, so a program's top-level windows are children of the root.
class XClient {
 public:
  XClient();
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  // False when the display could not be opened.
  bool connected() const;
  // The shown top-level windows of process `pid` (by their _NET_WM_PID).
  std::vector<TopWindow> windows_of(pid_t pid);
  // Waits until process `pid` shows a top-level window titled `title`; none when `limit` passes first.
  std::optional<TopWindow> wait_for_window(pid_t pid, std::string_view title,
                                           std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Whether window `id` is still there (shown or not).
  bool exists(unsigned long id);
  // Sends window `id` what a window manager sends when its close box is
  // clicked: WM_PROTOCOLS with WM_DELETE_WINDOW.
  void request_close(unsigned long id);
  // Whether the program that owns window `id` answers a ping (_NET_WM_PING)
  // within `limit`: its event loop still runs.
  bool answers_ping(unsigned long id, std::chrono::milliseconds limit = std::chrono::seconds(30));

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelmo_test
