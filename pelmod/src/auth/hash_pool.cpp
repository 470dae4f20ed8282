/*
 * Runs password hashing and checking on a few worker threads fed by one queue. The task functions
 * wrap the password and its completion in a job; submit queues it, a worker takes the oldest and
 * calls it with true, and the job passes its outcome to the completion. mutex_ guards the queue
 * and the stopping flag, and is not held while a job runs. A job that will not run is called with
 * false, so its completion still gets an answer.
 */
#include "auth/hash_pool.h"

#include <algorithm>
#include <exception>

#include "auth/password.h"
#include "base/log.h"
#include "base/thread.h"
#include "base/wipe.h"

namespace pelmod::auth {
namespace {

constexpr std::size_t kMaxPoolThreads = 4;
constexpr char kCancelled[] = "the password job was cancelled";

// Runs `body`, turning a fault inside it into a failure.
template <class T, class F>
pelmo_core::Result<T> guarded(F&& body) {
  // An exception becomes an error result here, so the task still reaches its call of the
  // completion.
  try {
    return body();
  } catch (const std::exception& e) {
    return pelmo_core::fail(std::string("password job failed: ") + e.what());
  } catch (...) {
    return pelmo_core::fail("password job failed");
  }
}

}  // namespace

HashPool::HashPool(std::size_t threads) {
  threads = std::max<std::size_t>(threads, 1);
  for (std::size_t i = 0; i < threads; ++i) {
    auto t = pelmo_core::spawn_named("pelmo-argon2", [this] { work(); });
    if (!t) {
      pelmo_core::log::get("pelmod::auth").error("start hashing thread: {}", t.error().to_string());
      break;
    }
    workers_.push_back(std::move(*t));
  }
}

HashPool::~HashPool() {
  std::deque<Job> cancelled;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Taken out under the lock so that no worker can start these jobs, but called after it is
    // released: a completion may call submit, which takes the same mutex.
    cancelled.swap(queue_);
  }
  wake_.notify_all();
  for (auto& job : cancelled) job(false);
  for (auto& w : workers_) w.join();
}

void HashPool::submit(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_ && !workers_.empty()) {
      queue_.push_back(std::move(job));
      wake_.notify_one();
      return;
    }
  }
  // Runs on the submitting thread, so the completion is called before submit returns.
  job(false);
}

void HashPool::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Stopping wins over a filled queue; the destructor cancels what was left in it.
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job(true);
  }
}

HashPool& hash_pool() {
  // One core gives 0, raised to 1; 6 cores give 3; 16 give 8, cut to 4.
  static HashPool pool(std::clamp<std::size_t>(pelmo_core::usable_cores() / 2, 1,
                                               kMaxPoolThreads));
  return pool;
}

void hash_password_task(pelmo_core::SecretText password, HashDone done, HashPool& pool) {
  pool.submit([password = std::move(password),
               done = std::move(done)](bool run) mutable {
    if (!run) {
      done(pelmo_core::fail(kCancelled));
      return;
    }
    auto result = guarded<std::string>([&] { return hash_password(password.view()); });
    password.clear();
    done(std::move(result));
  });
}

void verify_password_task(std::optional<std::string> stored, pelmo_core::SecretText password,
                          VerifyDone done, HashPool& pool) {
  pool.submit([stored = std::move(stored), password = std::move(password),
               done = std::move(done)](bool run) mutable {
    if (!run) {
      done(pelmo_core::fail(kCancelled));
      return;
    }
    auto result = guarded<bool>([&] {
      return verify_password(stored ? std::optional<std::string_view>(*stored) : std::nullopt,
                             password.view());
    });
    stored.reset();
    password.clear();
    done(std::move(result));
  });
}

}  // namespace pelmod::auth
