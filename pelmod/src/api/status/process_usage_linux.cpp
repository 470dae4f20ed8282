/*
 * Reads the process's CPU time through getrusage and its resident memory from /proc; a failure of
 * one leaves that figure at 0 and the other untouched.
 */
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include "api/status/process_usage.h"

namespace pelmod::api {
namespace {

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// The second field of /proc/self/statm: resident pages.
std::uint64_t resident_bytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "re");
  if (statm == nullptr) return 0;
  unsigned long long size = 0;
  unsigned long long resident = 0;
  int fields = std::fscanf(statm, "%llu %llu", &size, &resident);
  std::fclose(statm);
  long page = sysconf(_SC_PAGESIZE);
  // sysconf gives -1 on failure, which the cast below would turn into a huge factor. With
  // 4096-byte pages, 2500 resident pages make 10240000 bytes.
  if (fields != 2 || page <= 0) return 0;
  return static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(page);
}

}  // namespace

ProcessUsage process_usage() {
  ProcessUsage usage;
  rusage self{};
  if (getrusage(RUSAGE_SELF, &self) == 0) usage.cpu_seconds = seconds(self.ru_stime) + seconds(self.ru_utime);
  usage.rss_bytes = resident_bytes();
  return usage;
}

}  // namespace pelmod::api
