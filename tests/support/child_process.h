#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace pelmo_test {

// A program the test starts, its standard output and error going to `log`.
// It is stopped with SIGTERM (and waited for) at the latest when the object goes.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, std::filesystem::path log);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // What it has written so far.
  std::string output() const;
  // Waits until its output holds `text` (true), it ends, or `seconds` pass.
  bool wait_for_output(const std::string& text, int seconds = 30);
  // SIGTERM unless it has ended, then its exit status (-1 when it did not exit normally).
  int stop();
  // Its exit status once it has ended by itself, or none when `seconds` pass first.
  std::optional<int> wait_exit(int seconds);

 private:
  // Takes its exit status when it has ended; true while it runs.
  bool running();

  pid_t pid_ = -1;
  int status_ = -1;
  std::filesystem::path log_;
};

// The daemon fixture program of this build: $PELMO_TEST_BIN/tests/pelmo-testd
// (build/ when it is not set).
std::string testd_path();

}  // namespace pelmo_test
