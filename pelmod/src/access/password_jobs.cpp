/*
 * Hands out places for password work and takes them back: each take checks its limits and counts
 * under one mutex, and the Slot it returns undoes that count in its destructor through give_back.
 * A place counts in the total and, when taken for an address, under that address too.
 */
#include "access/password_jobs.h"

#include "auth/sign_in_limiter.h"

namespace pelmod::access {

PasswordJobs::Slot::~Slot() {
  if (owner_ != nullptr) owner_->give_back(address_);
}

std::optional<PasswordJobs::Slot> PasswordJobs::take() {
  std::lock_guard lock(mutex_);
  if (outstanding_ >= limit_) return std::nullopt;
  ++outstanding_;
  return Slot(this, std::nullopt);
}

std::optional<PasswordJobs::Slot> PasswordJobs::take(const pelmo_core::net::IpAddr& from, bool failed_recently) {
  const pelmo_core::net::IpAddr key = auth::SignInLimiter::address_key(from);
  std::lock_guard lock(mutex_);
  if (outstanding_ >= limit_) return std::nullopt;
  // With the defaults of 32 and 8, an address with recent failures is refused from 24 outstanding
  // jobs on, while others are admitted up to 32.
  if (failed_recently && outstanding_ + kept_ >= limit_) return std::nullopt;
  auto held = by_address_.find(key);
  if (held != by_address_.end() && held->second >= per_address_) return std::nullopt;
  ++outstanding_;
  if (held == by_address_.end()) {
    by_address_.emplace(key, 1);
  } else {
    ++held->second;
  }
  return Slot(this, key);
}

std::size_t PasswordJobs::outstanding() const {
  std::lock_guard lock(mutex_);
  return outstanding_;
}

void PasswordJobs::give_back(const std::optional<pelmo_core::net::IpAddr>& address) {
  std::lock_guard lock(mutex_);
  --outstanding_;
  if (!address) return;
  auto held = by_address_.find(*address);
  // Erasing at zero keeps the map limited to addresses that hold a place now.
  if (held != by_address_.end() && --held->second == 0) by_address_.erase(held);
}

PasswordJobs& password_jobs() {
  static PasswordJobs jobs;
  return jobs;
}

api::ApiError passwords_busy() {
  return api::ApiError(503, "The server is busy checking passwords. Try again in a moment.");
}

api::Response passwords_busy_answer() { return passwords_busy().into_response().with_header("retry-after", "1"); }

}  // namespace pelmod::access
