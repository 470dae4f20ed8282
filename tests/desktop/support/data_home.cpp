/*
 * Points XDG_DATA_HOME at a temporary folder and puts the earlier value back at the end, so nested
 * objects must end in reverse order.
 */
#include "data_home.h"

#include <cstdlib>
#include <fstream>

namespace pelmo_test {

DataHome::DataHome() {
  if (const char* old = std::getenv("XDG_DATA_HOME")) saved_ = old;
  ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
}

DataHome::~DataHome() {
  // A variable that was unset is removed again, not left empty.
  if (saved_) {
    ::setenv("XDG_DATA_HOME", saved_->c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

void DataHome::write_tools_file(const std::string& text) const {
  std::filesystem::create_directories(data_dir());
  std::ofstream(data_dir() / "tools.json", std::ios::binary) << text;
}

}  // namespace pelmo_test
