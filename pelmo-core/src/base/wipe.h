#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace pelmo_core {

// Overwrites `bytes` with zeros in a way the compiler cannot drop.
void wipe(std::span<std::uint8_t> bytes);

// Overwrites the whole allocated buffer of `s` (its capacity, not only its
// length) with zeros and leaves `s` empty. The buffer stays allocated.
void wipe(std::string& s);

// The same for a byte vector.
void wipe(std::vector<std::uint8_t>& v);

// Text that holds a secret (a password, a decrypted secret): its buffer is
// wiped when it is released. Moving it moves the buffer and wipes what the
// source kept.
class SecretText {
 public:
  SecretText() = default;
  // Takes the buffer of `text` and wipes what `text` kept (a short text is copied).
  explicit SecretText(std::string&& text);
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { wipe(text_); }

  const std::string& view() const { return text_; }

  // Wipes and releases the buffer now; the text is empty afterwards.
  void clear();

 private:
  std::string text_;
};

}  // namespace pelmo_core
