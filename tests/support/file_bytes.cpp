#include "file_bytes.h"

#include <fstream>
#include <sstream>

namespace pelmo_test {

// Copied buffer by buffer: a character at a time, a program file of the
// sanitizer build (tens of megabytes) takes most of a minute to read there.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  if (in) bytes << in.rdbuf();
  return std::move(bytes).str();
}

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace pelmo_test
