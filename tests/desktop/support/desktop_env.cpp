/*
 * Moves HOME and XDG_DATA_HOME to a temporary folder for an object's lifetime, and reads and
 * writes whole files for the tests.
 */
#include "desktop_env.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace pelmo_desktop_test {
namespace {

// Keeps unset apart from empty, so put_env can restore either.
std::optional<std::string> get_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void put_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace

// The old values are read in the initialisers, before the body overwrites them.
DesktopHome::DesktopHome() : old_home_(get_env("HOME")), old_xdg_(get_env("XDG_DATA_HOME")) {
  ::setenv("HOME", dir_.path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir_.path() / "data").c_str(), 1);
}

DesktopHome::~DesktopHome() {
  put_env("HOME", old_home_);
  put_env("XDG_DATA_HOME", old_xdg_);
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  // Makes missing parent folders first, since opening a stream for writing creates only the file.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace pelmo_desktop_test
