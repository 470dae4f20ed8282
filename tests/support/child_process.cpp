/*
 * Runs a program by fork and exec, with its output in a log file that is read again whenever a
 * test asks for it. The state shared by the methods is pid_: it is positive until the child has
 * been waited for, then -1, so that a reused pid is never signalled. Whoever collects the child
 * also keeps its status_, and the waiting methods poll for both.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace pelmo_test {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, std::filesystem::path log) : log_(std::move(log)) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // execv needs the closing null. The list is built before the fork, so the child allocates
  // nothing.
  args.push_back(nullptr);
  int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // pid_ is still -1, so started() is false and stop() gives -1.
  if (out < 0) return;
  pid_ = ::fork();
  // A program that cannot be executed still counts as started; it shows as exit status 127.
  if (pid_ == 0) {
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    int in = ::open("/dev/null", O_RDONLY);
    if (in >= 0) ::dup2(in, STDIN_FILENO);
    // The test's blocked signals must not carry over into the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out);
}

ChildProcess::~ChildProcess() { stop(); }

std::string ChildProcess::output() const {
  std::ifstream in(log_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool ChildProcess::wait_for_output(const std::string& text, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    if (output().find(text) != std::string::npos) return true;
    // The output is read once more because the text may have arrived between the first look and
    // the end of the program.
    if (!running() || std::chrono::steady_clock::now() > deadline) return output().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended.
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  pid_ = -1;
  return false;
}

int ChildProcess::stop() {
  if (running()) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    if (::waitpid(pid_, &status, 0) == pid_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
  }
  // A repeated call, such as the destructor's, finds no child and gives the stored status again.
  return status_;
}

std::optional<int> ChildProcess::wait_exit(int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (running()) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

std::string testd_path() {
  const char* bin = std::getenv("PELMO_TEST_BIN");
  return std::string(bin != nullptr ? bin : "build") + "/tests/pelmo-testd";
}

}  // namespace pelmo_test
