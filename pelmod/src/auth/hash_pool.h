#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/thread.h"
#include "base/wipe.h"

namespace pelmod::auth {

// The threads that run Argon2. Each hash takes its working memory (19 MiB for
// the hashes made here) for the length of one run, so the pool's size bounds
// the memory that a burst of sign-ins can take; jobs beyond it wait in a queue.
class HashPool {
 public:
  // A job is called once: with true on a pool thread to run it, or with false
  // when the pool is destroyed before the job started (cancelled).
  using Job = std::move_only_function<void(bool run)>;

  // Starts `threads` workers named "pelmo-argon2" (at least one). A worker
  // that cannot be started leaves the pool smaller; with none, every job is
  // cancelled at once.
  explicit HashPool(std::size_t threads);
  // Jobs still queued are cancelled, then running jobs finish and the workers are joined.
  ~HashPool();
  HashPool(const HashPool&) = delete;
  HashPool& operator=(const HashPool&) = delete;

  void submit(Job job);

  std::size_t threads() const { return workers_.size(); }

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  std::vector<pelmo_core::NamedThread> workers_;
};

// The process's pool: half the processors, 1 to 4 threads (at most 76 MiB of
// Argon2 memory at once), started on first use.
HashPool& hash_pool();

// Completions run on a pool thread (or, for a cancelled job, on the thread
// that destroys the pool); a caller on an event loop posts the result back to it.
using HashDone = std::move_only_function<void(pelmo_core::Result<std::string>)>;
using VerifyDone = std::move_only_function<void(pelmo_core::Result<bool>)>;

// Runs hash_password on the pool, wipes the whole buffer of `password`, then
// gives the outcome to `done`. A job that cannot finish (cancelled, or a fault
// inside it) gives its failure.
void hash_password_task(pelmo_core::SecretText password, HashDone done,
                        HashPool& pool = hash_pool());

// Runs verify_password on the pool, releases `stored` and wipes the buffer of
// `password`, then gives the outcome to `done`; failures as above.
void verify_password_task(std::optional<std::string> stored, pelmo_core::SecretText password,
                          VerifyDone done, HashPool& pool = hash_pool());

}  // namespace pelmod::auth
