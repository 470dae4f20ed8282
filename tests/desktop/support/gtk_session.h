#pragma once

#include <future>
#include <string>
#include <type_traits>
#include <utility>

#include "tools/main_thread.h"

namespace pelmo_test {

// GTK's main loop on a thread of its own, over a private Xvfb display that the
// session starts on a free display number (and that ends with the process).
// GTK can be set up once per process, so there is one session, made on first use.
class GtkSession {
 public:
  // The session, or nullptr with the reason why there cannot be one (no Xvfb,
  // GTK would not start); tests skip with that reason.
  static GtkSession* get(std::string& why_not);

  // Runs `job` on the GTK thread and waits for its value.
  template <class F>
  std::invoke_result_t<F&> run(F job) {
    using Out = std::invoke_result_t<F&>;
    std::promise<Out> done;
    auto result = done.get_future();
    pelmo_desktop::tools::run_on_main([&] {
      if constexpr (std::is_void_v<Out>) {
        job();
        done.set_value();
      } else {
        done.set_value(job());
      }
    });
    return result.get();
  }

  const std::string& display() const { return display_; }

 private:
  GtkSession() = default;
  std::string display_;
};

}  // namespace pelmo_test
