#pragma once

#include <atomic>
#include <cstddef>
#include <optional>

#include "api/errors.h"

// A bound on the password work the API lets wait. Each hash or verification
// costs one Argon2 run and keeps a password in memory until it has run, so a
// flood of sign-ins from many addresses (which the per-address limit does not
// stop) must not queue without end: past the bound a request is refused at once.
namespace pelmod::access {

class PasswordJobs {
 public:
  // Jobs queued or running at once; the hashing pool runs at most 4.
  static constexpr std::size_t kLimit = 32;

  // One admitted job's place; freed when it goes (after the job's answer).
  class Slot {
   public:
    Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    ~Slot();

   private:
    friend class PasswordJobs;
    explicit Slot(PasswordJobs* owner) : owner_(owner) {}
    PasswordJobs* owner_;  // null once moved from
  };

  explicit PasswordJobs(std::size_t limit = kLimit) : limit_(limit) {}
  PasswordJobs(const PasswordJobs&) = delete;
  PasswordJobs& operator=(const PasswordJobs&) = delete;

  // A place for one more job, or none while `limit` are outstanding.
  std::optional<Slot> take();

  std::size_t outstanding() const { return outstanding_.load(); }

 private:
  std::size_t limit_;
  std::atomic<std::size_t> outstanding_{0};
};

// The process's gate, in front of the process's hashing pool.
PasswordJobs& password_jobs();

// 503 "The server is busy checking passwords. Try again in a moment."
api::ApiError passwords_busy();

// The answer of `passwords_busy`, with "retry-after: 1".
api::Response passwords_busy_answer();

}  // namespace pelmod::access
