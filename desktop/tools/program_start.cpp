#include "tools/program_start.h"

#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>

extern char** environ;

namespace pelmo_desktop::tools {

namespace {

// The spawn settings, released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  bool ready = false;

  SpawnSetup() {
    if (posix_spawn_file_actions_init(&actions) != 0) return;
    if (posix_spawnattr_init(&attributes) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      return;
    }
    ready = true;
  }
  ~SpawnSetup() {
    if (!ready) return;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

std::expected<void, std::string> start_program(const std::filesystem::path& program,
                                               const std::vector<std::string>& args) {
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.push_back(program.string());
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  SpawnSetup setup;
  if (!setup.ready) return std::unexpected(std::generic_category().message(ENOMEM));
  // Descriptors are close-on-exec already; closing the rest in the child
  // also covers any that a library opened without the flag.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  if (int e = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3); e != 0)
    return std::unexpected(std::generic_category().message(e));
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setsigdefault(&setup.attributes, &all);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  if (int e = posix_spawn(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environ); e != 0)
    return std::unexpected(std::generic_category().message(e));
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // The program runs all the same; only its exit stays uncollected until the desktop ends.
  }
  return {};
}

}  // namespace pelmo_desktop::tools
