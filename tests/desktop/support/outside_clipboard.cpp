/*
 * Runs xclip on a worker thread while the caller pumps its GTK loop, because a clipboard owned by
 * this process can only answer xclip from that loop.
 */
#include "outside_clipboard.h"

#include <chrono>
#include <future>
#include <unistd.h>

#include "command.h"
#include "gtk_driver.h"

namespace pelmo_test {

std::optional<std::string> outside_clipboard(const std::string& target) {
  auto read = std::async(std::launch::async, [target] {
    return run_command("xclip -selection clipboard -o" + (target.empty() ? "" : " -t " + target) + " 2>/dev/null");
  });
  run_until([&] { return read.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  auto got = read.get();
  // A non-zero exit becomes "none", which keeps it apart from empty text.
  if (got.status != 0) return std::nullopt;
  return got.output;
}

bool have_xclip() { return ::access("/usr/bin/xclip", X_OK) == 0; }

}  // namespace pelmo_test
