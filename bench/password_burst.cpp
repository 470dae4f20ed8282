// A burst of sign-ins: many password verifications handed to the hashing pool
// at once. The pool's size bounds the Argon2 memory in use (19 MiB a run), so
// the peak resident memory stays near threads x 19 MiB however long the queue.
// Also times one hash here and one by the reference tool (argon2), when it is there.
// Usage: password_burst [verifications]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sys/resource.h>

#include "auth/hash_pool.h"
#include "auth/password.h"

using namespace pelmod::auth;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double peak_rss_mib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// Seconds for one hash with the same settings by the reference tool, or a negative number.
double reference_tool_seconds() {
  auto start = Clock::now();
  int rc = std::system(
      "echo -n 'correct horse battery' | argon2 0123456789abcdef -id -t 2 -k 19456 -p 1 -l 32 -e "
      ">/dev/null 2>&1");
  return rc == 0 ? seconds_since(start) : -1.0;
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 64;
  auto start = Clock::now();
  auto stored = hash_password("correct horse battery");
  if (!stored) {
    std::fprintf(stderr, "hash: %s\n", stored.error().to_string().c_str());
    return 1;
  }
  double one_hash = seconds_since(start);
  double tool = reference_tool_seconds();
  // The first verification also makes the dummy hash; keep it out of the burst.
  verify_password(std::nullopt, "warm-up password");
  double before = peak_rss_mib();

  std::vector<std::future<bool>> results;
  auto burst = Clock::now();
  for (int i = 0; i < count; ++i) {
    auto done = std::make_shared<std::promise<bool>>();
    results.push_back(done->get_future());
    verify_password_task(*stored, pelmo_core::SecretText(std::string("correct horse battery")),
                         [done](pelmo_core::Result<bool> r) { done->set_value(r && *r); });
  }
  int matched = 0;
  for (auto& r : results) matched += r.get();
  double burst_seconds = seconds_since(burst);

  std::printf("%s\n",
              fmt::format("hash {:.3f} s (argon2 tool {}), {} verifications ({} matched) on {} threads "
                          "in {:.2f} s, peak memory rose {:.0f} MiB (bound {} MiB)",
                          one_hash, tool < 0 ? std::string("absent") : fmt::format("{:.3f} s", tool),
                          count, matched, hash_pool().threads(), burst_seconds, peak_rss_mib() - before,
                          hash_pool().threads() * 19)
                  .c_str());
  return matched == count ? 0 : 1;
}
