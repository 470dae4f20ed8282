// A stand-in for the desktop program in the updater's restart test. Started as
//   pelmo-update-probe MANIFEST_URL PUBKEY_SETTING CA_FILE RUNNING_VERSION
// it leaves a descriptor open without close-on-exec (as a careless library
// might), runs one silent update check that accepts the offer, and exits 1
// when the check comes back. The release the test publishes is this program's
// own file with kReleaseMark appended; started from such a file (after the
// update's restart) it prints what it was started with and exits 0.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "auth/digest.h"
#include "base/log.h"
#include "commands/shell_runtime.h"
#include "file_bytes.h"
#include "update/check.h"

namespace {

constexpr std::string_view kReleaseMark = "\nPELMO-UPDATE-PROBE-RELEASE\n";

std::string sha256_hex(std::string_view data) { return pelmod::auth::hex_lower(pelmod::auth::sha256(data)); }

// The descriptors open in this process, "0,1,2".
std::string open_descriptors() {
  std::string out;
  DIR* dir = ::opendir("/proc/self/fd");
  const int own = ::dirfd(dir);
  std::vector<int> fds;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::stoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  for (int fd : fds) out += fmt::format("{}{}", out.empty() ? "" : ",", fd);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = pelmo_test::slurp("/proc/self/exe");
  if (self.ends_with(kReleaseMark)) {
    std::string args;
    for (int i = 1; i < argc; ++i) args += fmt::format(" [{}]", argv[i]);
    std::printf("restarted sha256=%s fds=%s args=%s\n", sha256_hex(self).c_str(), open_descriptors().c_str(),
                args.c_str());
    return 0;
  }
  if (argc != 5) {
    std::fprintf(stderr, "usage: pelmo-update-probe MANIFEST_URL PUBKEY_SETTING CA_FILE RUNNING_VERSION\n");
    return 2;
  }
  const int leaked = ::open("/dev/null", O_RDONLY);
  std::printf("running with descriptor %d left open\n", leaked);
  std::fflush(stdout);
  pelmo_core::log::init("info", "never");

  pelmo_desktop::update::App app;
  app.version = *pelmo_desktop::parse_semver(argv[4]);
  app.updater = {{argv[1]}, argv[2]};
  app.download_page = "https://pelmo.invalid/download";
  app.show_dialog = [](pelmo_desktop::window::MessageDialog d, std::function<void(bool)> answer) {
    std::printf("dialog: %s\n", d.title.c_str());
    std::fflush(stdout);
    answer(d.title == "Update Pelmo");
  };
  app.open_in_browser = [](std::string_view) -> std::expected<void, std::string> { return {}; };
  const std::filesystem::path ca_file = argv[3];
  std::promise<void> ended;
  boost::asio::co_spawn(
      pelmo_desktop::shell_runtime().context(),
      [&]() -> boost::asio::awaitable<void> {
        co_await pelmo_desktop::update::check(app, false, ca_file);
        ended.set_value();
      },
      boost::asio::detached);
  ended.get_future().wait();
  std::printf("check ended without a restart\n");
  return 1;
}
