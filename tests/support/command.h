#pragma once

#include <string>

namespace pelmo_test {

struct CommandResult {
  int status = -1;     // the exit status, -1 when the command did not exit normally
  std::string output;  // standard output and standard error together
};

// Runs `command` through /bin/sh with standard input from /dev/null and waits for it.
CommandResult run_command(const std::string& command);

}  // namespace pelmo_test
