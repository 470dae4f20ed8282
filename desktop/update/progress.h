#pragma once

#include <cstdint>
#include <optional>

namespace pelmo_desktop::update {

// The progress lines of one download: "update: {} of {} MB" (whole MiB, "?"
// without a total) each time another 2 MiB have come in since the last line.
class DownloadProgress {
 public:
  static constexpr std::uint64_t kStep = 2 * 1024 * 1024;

  void on_chunk(std::uint64_t length, std::optional<std::uint64_t> total);

 private:
  std::uint64_t received_ = 0;
  std::uint64_t last_ = 0;  // `received_` when the last line was due
};

}  // namespace pelmo_desktop::update
