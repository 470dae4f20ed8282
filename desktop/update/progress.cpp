#include "update/progress.h"

#include <string>

#include "base/log.h"
#include "update/update_log.h"

namespace pelmo_desktop::update {

void DownloadProgress::on_chunk(std::uint64_t length, std::optional<std::uint64_t> total) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  received_ += length;
  if (received_ - last_ < kStep) return;
  // The mark moves whether or not info lines reach the log.
  last_ = received_;
  logger()
      .info("update: {} of {} MB", received_ / kMiB, total ? std::to_string(*total / kMiB) : std::string("?"));
}

}  // namespace pelmo_desktop::update
