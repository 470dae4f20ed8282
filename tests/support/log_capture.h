#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

namespace pelmo_test {

// Records what one log target writes, from its construction to its end, with
// the target's level set to `level` meanwhile. The first capture of a target
// in a process must be made before any thread logs to it; later ones may come
// and go while threads log.
class LogCapture {
 public:
  explicit LogCapture(std::string_view target, spdlog::level::level_enum level = spdlog::level::trace);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The messages written at `level`, oldest first.
  std::vector<std::string> messages(spdlog::level::level_enum level) const;

  // Waits until `done` holds for the messages at `level`, at most `limit`; the last result.
  bool wait_for(spdlog::level::level_enum level, const std::function<bool(const std::vector<std::string>&)>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  struct Sink;
  std::string target_;
  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum old_level_;
};

}  // namespace pelmo_test
