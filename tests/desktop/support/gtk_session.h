#pragma once

#include <functional>
#include <string>

namespace pelmo_test {

// One X display (an Xvfb of the test's own, on a free display number) and the
// GTK main loop on a thread of its own, for the whole test program: GTK can
// be initialised once per process, on the thread that runs its loop.
class GtkSession {
 public:
  // The session, started on first use; nullptr with `why` filled when there
  // is no Xvfb or GTK cannot start (the test then skips).
  static GtkSession* get(std::string* why);

  // Runs `job` on the GTK thread and waits for it.
  void run(const std::function<void()>& job);

 private:
  GtkSession() = default;
};

}  // namespace pelmo_test
