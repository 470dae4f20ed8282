/*
 * Creates a uniquely named folder and deletes it with its owner.
 */
#include "temp_dir.h"

#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

namespace pelmo_test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "pelmo-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Taking an error_code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

bool is_root() { return geteuid() == 0; }

}  // namespace pelmo_test
