#include "access/password_jobs.h"

namespace pelmod::access {

PasswordJobs::Slot::~Slot() {
  if (owner_ != nullptr) owner_->outstanding_.fetch_sub(1);
}

std::optional<PasswordJobs::Slot> PasswordJobs::take() {
  std::size_t seen = outstanding_.load();
  do {
    if (seen >= limit_) return std::nullopt;
  } while (!outstanding_.compare_exchange_weak(seen, seen + 1));
  return Slot(this);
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
