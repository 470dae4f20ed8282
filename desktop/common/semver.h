#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace pelmo_desktop {

// A semantic version (semver.org 2.0.0): MAJOR.MINOR.PATCH with an optional
// pre-release ("-rc.1") and build metadata ("+20260101").
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers, empty for a release
  std::vector<std::string> build;        // ignored by comparison

  bool operator==(const SemVer&) const = default;

  // "1.2.3", "1.2.3-rc.1", "1.2.3-rc.1+linux": the text it was read from.
  std::string text() const;
};

// Reads a version in the strict form of the standard: no leading zeros in
// numbers or numeric pre-release identifiers, no "v" prefix, no blanks.
std::expected<SemVer, std::string> parse_semver(std::string_view text);

// Precedence as the standard orders it: numbers first, a pre-release before its
// release, identifiers compared one by one (numeric ones by value and before
// alphanumeric ones). Build metadata plays no part, so two versions that differ
// only there are equivalent.
std::strong_ordering compare(const SemVer& a, const SemVer& b);

inline bool is_newer(const SemVer& candidate, const SemVer& running) {
  return compare(candidate, running) == std::strong_ordering::greater;
}

}  // namespace pelmo_desktop
