/*
 * Fills a buffer from getrandom in a loop, because one call may return fewer bytes than asked or
 * be interrupted by a signal.
 */
#include "base/random.h"

#include <cerrno>
#include <cstring>
#include <sys/random.h>

namespace pelmo_core {

Result<void> fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("random source: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace pelmo_core
