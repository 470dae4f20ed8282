/*
 * Reads a file's permission bits through stat, masking off the file-type bits that st_mode also
 * carries.
 */
#include "file_mode.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace pelmo_test {

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    ADD_FAILURE() << "cannot stat " << path;
    return 0;
  }
  return st.st_mode & 07777;
}

}  // namespace pelmo_test
