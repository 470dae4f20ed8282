#pragma once

#include <cstdint>

namespace pelmod::api {

// What the daemon's process uses of the computer, for the status answer.
struct ProcessUsage {
  double cpu_seconds = 0;      // kernel plus user time of every thread; 0 when it cannot be read
  std::uint64_t rss_bytes = 0;  // resident memory; 0 when it cannot be read
};

ProcessUsage process_usage();

}  // namespace pelmod::api
