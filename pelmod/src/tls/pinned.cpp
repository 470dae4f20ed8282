/*
 * Records the presented certificate before judging it, so that seen() can return it even when the
 * pin refuses it.
 */
#include "tls/pinned.h"

namespace pelmod::tls {

bool Pinned::verify_server_cert(std::span<const std::uint8_t> end_entity) {
  {
    std::lock_guard lock(mutex_);
    seen_.emplace(end_entity.begin(), end_entity.end());
  }
  return !want_ || fingerprint_of(end_entity) == *want_;
}

std::optional<Der> Pinned::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

}  // namespace pelmod::tls
