#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <future>

#include "commands/shell_runtime.h"
#include "temp_dir.h"

namespace pelmo_desktop_test {

// HOME and XDG_DATA_HOME pointed at a folder of the test's own for its
// lifetime, so the desktop's data folder is <that>/data/Pelmo.
class DesktopHome {
 public:
  DesktopHome();
  ~DesktopHome();
  DesktopHome(const DesktopHome&) = delete;
  DesktopHome& operator=(const DesktopHome&) = delete;

  std::filesystem::path data_dir() const { return dir_.path() / "data" / "Pelmo"; }
  std::filesystem::path settings_file() const { return data_dir() / "desktop.json"; }

 private:
  pelmo_test::TempDir dir_;
  std::optional<std::string> old_home_;
  std::optional<std::string> old_xdg_;
};

// The file's bytes, or none when it cannot be read.
std::optional<std::string> read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, const std::string& text);

// Runs `task` on the shell runtime and waits for its value.
template <class T>
T run_on_shell(boost::asio::awaitable<T> task) {
  std::promise<T> done;
  auto result = done.get_future();
  boost::asio::co_spawn(
      pelmo_desktop::shell_runtime().context(),
      [&]() -> boost::asio::awaitable<void> { done.set_value(co_await std::move(task)); }, boost::asio::detached);
  return result.get();
}

}  // namespace pelmo_desktop_test
