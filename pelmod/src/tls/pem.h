#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelmod::tls {

// One section of a PEM text: "-----BEGIN <label>-----", base64 lines,
// "-----END <label>-----". Text outside sections is ignored.
struct PemSection {
  std::string label;
  std::vector<std::uint8_t> der;
};

// Reads the sections of a PEM text one after another, so that a caller that
// wants only the first section of a kind never looks past it.
// Lines end with LF, optionally after CR; blanks and tabs at line ends and
// inside base64 lines are ignored. Failures read "missing section end marker:
// {end line}", "illegal section start: {line}" or "base64 decode error: {what}".
class PemReader {
 public:
  // `text` must outlive the reader.
  explicit PemReader(std::string_view text) : rest_(text) {}

  // The next section, nothing at the end of the text.
  pelmo_core::Result<std::optional<PemSection>> next();

 private:
  std::string_view rest_;  // the text not yet read
};

// `der` as one PEM section: 64 base64 characters a line, every line ended by CR LF.
std::string write_pem(std::string_view label, std::span<const std::uint8_t> der);

}  // namespace pelmod::tls
