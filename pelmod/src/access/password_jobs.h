#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "base/ip.h"
#include "frame/errors.h"

// A bound on the password work the API lets wait. Each hash or verification
// costs one Argon2 run and keeps a password in memory until it has run, so a
// flood of sign-ins from many addresses (which the per-address limit does not
// stop) must not queue without end: past the bound a request is refused at once.
// Nor may a few clients hold every place: one address (an IPv6 address as its
// /64, as the sign-in limiter counts it) holds at most kPerAddress, and the last
// kKeptForNewcomers places go only to addresses without recent failed sign-ins,
// so that clients guessing passwords from many addresses cannot keep a real
// user's sign-in out.
namespace pelmod::access {

class PasswordJobs {
 public:
  // Jobs queued or running at once; the hashing pool runs at most 4.
  static constexpr std::size_t kLimit = 32;
  static constexpr std::size_t kPerAddress = 4;
  static constexpr std::size_t kKeptForNewcomers = 8;

  // One admitted job's place; freed when it goes (after the job's answer).
  class Slot {
   public:
    Slot(Slot&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), address_(std::move(other.address_)) {}
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    ~Slot();

   private:
    friend class PasswordJobs;
    Slot(PasswordJobs* owner, std::optional<pelmo_core::net::IpAddr> address)
        : owner_(owner), address_(std::move(address)) {}
    PasswordJobs* owner_;  // null once moved from
    std::optional<pelmo_core::net::IpAddr> address_;  // the address key it counts under
  };

  explicit PasswordJobs(std::size_t limit = kLimit, std::size_t per_address = kPerAddress,
                        std::size_t kept_for_newcomers = kKeptForNewcomers)
      : limit_(limit), per_address_(per_address), kept_(kept_for_newcomers) {}
  PasswordJobs(const PasswordJobs&) = delete;
  PasswordJobs& operator=(const PasswordJobs&) = delete;

  // A place for one more job, or none while `limit` are outstanding.
  std::optional<Slot> take();

  // A place for a job asked for from `from`, or none while `limit` are
  // outstanding, the address holds `per_address` of them, or only the places
  // kept for newcomers are left and `failed_recently` is set.
  std::optional<Slot> take(const pelmo_core::net::IpAddr& from, bool failed_recently);

  std::size_t outstanding() const;

 private:
  void give_back(const std::optional<pelmo_core::net::IpAddr>& address);

  std::size_t limit_;
  std::size_t per_address_;
  std::size_t kept_;
  mutable std::mutex mutex_;
  std::size_t outstanding_ = 0;
  std::map<pelmo_core::net::IpAddr, std::size_t> by_address_;  // at most `limit` keys, none at zero
};

// The process's gate, in front of the process's hashing pool.
PasswordJobs& password_jobs();

// 503 "The server is busy checking passwords. Try again in a moment."
api::ApiError passwords_busy();

// The answer of `passwords_busy`, with "retry-after: 1".
api::Response passwords_busy_answer();

}  // namespace pelmod::access
