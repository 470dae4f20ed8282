/*
 * Converts between PEM text and the bytes inside it. PemReader::next walks the text line by line,
 * gathers the base64 between a begin line and its matching end line, and passes it to
 * decode_base64; each call carries on where the previous one stopped. write_pem goes the other
 * way. Since the content may be a private key, both size their base64 buffers up front and wipe
 * them.
 */
#include "tls/pem.h"

#include <array>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/wipe.h"

namespace pelmod::tls {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";
constexpr std::size_t kLineWidth = 64;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Spaces, control characters and non-ASCII bytes are shown in hex, a space as 0x20, so that the
// error message stays readable.
std::string describe(char c) {
  if (c > ' ' && c < 0x7F) return fmt::format("'{}'", c);
  return fmt::format("0x{:02X}", static_cast<unsigned char>(c));
}

// Strict standard base64: whole groups of four, "=" only as padding at the end,
// and no stray bits in the last group.
pelmo_core::Result<std::vector<std::uint8_t>> decode_base64(std::string_view s) {
  // The index of the first "=", or the full length without one: 2 for "TQ==".
  std::size_t data_len = s.find('=');
  if (data_len == std::string_view::npos) data_len = s.size();
  for (std::size_t i = 0; i < s.size(); ++i) {
    // "=" passes only in the last two places: "TQ==" is accepted, while "T===" fails at offset 1.
    bool padding = i >= data_len && s[i] == '=' && i + 2 >= s.size();
    if (padding || (i < data_len && pelmo_core::base64::sextet(s[i]) >= 0)) continue;
    return pelmo_core::fail(fmt::format("base64 decode error: invalid symbol {} at offset {}", describe(s[i]), i));
  }
  if (s.size() % 4 != 0) return pelmo_core::fail(fmt::format("base64 decode error: invalid length {}", s.size()));
  std::size_t pad = s.size() - data_len;
  std::vector<std::uint8_t> out;
  out.reserve(s.size() / 4 * 3);
  for (std::size_t i = 0; i < s.size(); i += 4) {
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      int v = i + j < data_len ? pelmo_core::base64::sextet(s[i + j]) : 0;
      group = group << 6 | static_cast<std::uint32_t>(v);
    }
    bool last = i + 4 == s.size();
    // "TQ==" has pad 2 and gives the group 0x4D0000: one byte, 0x4D, is kept and the low 16 bits
    // are zero. "TR==" gives 0x4D1000 and is refused, so that each byte sequence has just one
    // accepted spelling.
    std::size_t keep = last ? 3 - pad : 3;
    // The bits of a padded group past its last byte must be zero.
    if (last && pad > 0 && (group & ((1u << (8 * pad)) - 1)) != 0) {
      return pelmo_core::fail("base64 decode error: invalid last symbol");
    }
    for (std::size_t k = 0; k < keep; ++k) out.push_back(static_cast<std::uint8_t>(group >> (16 - 8 * k)));
  }
  return out;
}

}  // namespace

pelmo_core::Result<std::optional<PemSection>> PemReader::next() {
  std::optional<std::string> label;  // set while inside a section
  // The base64 of a key is as secret as the key: sized once so that it never
  // moves, and wiped whichever way this returns.
  std::string body;
  // The body only ever takes characters from the unread text, so its size is a sufficient bound.
  body.reserve(rest_.size());
  struct Wiped {
    std::string& text;
    ~Wiped() { pelmo_core::wipe(text); }
  } wiped{body};
  while (!rest_.empty()) {
    std::size_t lf = rest_.find('\n');
    std::string_view raw = rest_.substr(0, lf);
    rest_ = lf == std::string_view::npos ? std::string_view{} : rest_.substr(lf + 1);
    std::string_view line = trim_blanks(raw);
    // Compared without the trailing space, so that a bare "-----BEGIN" is reported as malformed
    // instead of being skipped as outside text.
    if (line.starts_with(kBegin.substr(0, kBegin.size() - 1))) {
      bool well_formed = line.starts_with(kBegin) && line.size() >= kBegin.size() + kDashes.size() &&
                         line.ends_with(kDashes);
      // A begin line inside an open section is refused as well, so sections cannot nest.
      if (label || !well_formed) return pelmo_core::fail(fmt::format("illegal section start: {}", line));
      label = std::string(line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size()));
      continue;
    }
    if (!label) continue;
    if (line.starts_with(kEnd)) {
      // An end line with another label leaves the loop with `label` still set, and so fails below
      // as a missing end marker.
      if (line != fmt::format("{}{}{}", kEnd, *label, kDashes)) break;
      auto der = decode_base64(body);
      if (!der) return std::unexpected(der.error());
      return PemSection{std::move(*label), std::move(*der)};
    }
    for (char c : line) {
      if (!is_blank(c)) body += c;
    }
  }
  if (label) return pelmo_core::fail(fmt::format("missing section end marker: {}{}{}", kEnd, *label, kDashes));
  return std::nullopt;
}

std::string write_pem(std::string_view label, std::span<const std::uint8_t> der) {
  std::string b64 = pelmo_core::base64::encode(der, pelmo_core::base64::Padding::Yes);
  std::string begin = fmt::format("{}{}{}\r\n", kBegin, label, kDashes);
  std::string end = fmt::format("{}{}{}\r\n", kEnd, label, kDashes);
  // Sized once, so that no copy of the base64 is left behind in freed memory.
  std::string out;
  // Each line adds two bytes for CR LF. 100 characters make 100 / 64 + 1 = 2 lines, so 4 bytes;
  // for exact multiples of 64 this reserves one line end too many.
  out.reserve(begin.size() + b64.size() + (b64.size() / kLineWidth + 1) * 2 + end.size());
  out += begin;
  for (std::size_t i = 0; i < b64.size(); i += kLineWidth) {
    out.append(b64, i, kLineWidth);
    out += "\r\n";
  }
  out += end;
  // The returned text holds the same secret; wiping that is left to the caller, as install does
  // for the key.
  pelmo_core::wipe(b64);
  return out;
}

}  // namespace pelmod::tls
