#include "tools/main_thread.h"

#include <memory>

#include "window/main_thread.h"

namespace pelmo_desktop::tools {

void run_on_main(std::move_only_function<void()> job) {
  // The layer's queue takes copyable functions; the job itself moves once.
  auto held = std::make_shared<std::move_only_function<void()>>(std::move(job));
  window::post_to_main([held] { (*held)(); });
}

}  // namespace pelmo_desktop::tools
