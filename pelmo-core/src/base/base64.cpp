/*
 * Converts between bytes and Base64 text in groups of three bytes and four characters, packing
 * each group into one 24-bit number. Decoding leaves the character lookup to sextet and gives up
 * at the first character it refuses.
 */
#include "base/base64.h"

#include <algorithm>

namespace pelmo_core::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes, Padding padding) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    // A short last group leaves its low bits zero. The single byte 77 gives the values 19 and 16,
    // so the text is "TQ", or "TQ==" with padding.
    std::uint32_t group = static_cast<std::uint32_t>(bytes[i]) << 16;
    if (n > 1) group |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
    if (n > 2) group |= bytes[i + 2];
    // n bytes fill n + 1 characters of the group of four.
    for (std::size_t k = 0; k < 4; ++k) {
      if (k <= n) {
        out += kAlphabet[group >> (18 - 6 * k) & 63];
      } else if (padding == Padding::Yes) {
        out += '=';
      }
    }
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Only the last group may have padding: "TQ==" gives 2 and so one byte. A "=" anywhere else is
    // passed to sextet, which returns -1, and the whole text is refused.
    const std::size_t pad = !last || text[i + 3] != '=' ? 0 : text[i + 2] == '=' ? 2 : 1;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int v = 0;
      if (k < 4 - pad) {
        v = sextet(text[i + k]);
        if (v < 0) return std::nullopt;
      }
      group = group << 6 | static_cast<std::uint32_t>(v);
    }
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(group));
  }
  return out;
}

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace pelmo_core::base64
