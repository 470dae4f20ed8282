#include "base/wipe.h"

#include <openssl/crypto.h>

namespace pelmo_core {

void wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void wipe(std::string& s) {
  // capacity() excludes the terminator, which holds no secret.
  OPENSSL_cleanse(s.data(), s.capacity());
  s.clear();
}

void wipe(std::vector<std::uint8_t>& v) {
  if (v.capacity() != 0) OPENSSL_cleanse(v.data(), v.capacity());
  v.clear();
}

SecretText::SecretText(std::string&& text) : text_(std::move(text)) { wipe(text); }

SecretText::SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) {
  // A short text lives inside the object and is copied, not moved: clear the source's copy.
  wipe(other.text_);
}

void SecretText::clear() {
  wipe(text_);
  std::string().swap(text_);
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    wipe(text_);
    text_ = std::move(other.text_);
    wipe(other.text_);
  }
  return *this;
}

}  // namespace pelmo_core
