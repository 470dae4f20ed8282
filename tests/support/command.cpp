/*
 * Runs one shell command to its end and collects its output and exit status.
 */
#include "command.h"

#include <cstdio>
#include <sys/wait.h>

namespace pelmo_test {

CommandResult run_command(const std::string& command) {
  CommandResult result;
  // The parentheses make the redirections cover all of a command such as "a; b", not just its last
  // part.
  std::string full = "(" + command + ") </dev/null 2>&1";
  FILE* pipe = ::popen(full.c_str(), "r");
  if (pipe == nullptr) return result;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) result.output.append(buf, n);
  int status = ::pclose(pipe);
  if (status != -1 && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

}  // namespace pelmo_test
