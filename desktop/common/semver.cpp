/*
 * Parses, prints and orders semantic versions. Parsing peels the text from the right, build
 * metadata first, then the pre-release, and leaves three numbers; the first malformed piece ends
 * it with an error text. Because parsing refuses leading zeros, comparison can order numeric
 * identifiers as strings without converting them. A version filled in by hand must keep that rule
 * to be ordered properly.
 */
#include "common/semver.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace pelmo_desktop {
namespace {

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// `what` names the part in the error text. A lone "0" passes; "01" does not.
std::expected<std::uint64_t, std::string> number(std::string_view s, std::string_view what) {
  if (!all_digits(s)) return std::unexpected(fmt::format("the {} version is not a number", what));
  if (s.size() > 1 && s[0] == '0') return std::unexpected(fmt::format("the {} version has a leading zero", what));
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The digits are already checked, so a failure here means the value exceeds 64 bits, as
  // 18446744073709551616 does.
  if (ec != std::errc() || end != s.data() + s.size())
    return std::unexpected(fmt::format("the {} version is too large", what));
  return value;
}

// Splits "rc.1" into "rc" and "1". An empty part is an error, so "rc..1", "rc." and an empty
// string all fail. Leading zeros matter only in a pre-release: "+001" is accepted, "-001" is not.
std::expected<std::vector<std::string>, std::string> identifiers(std::string_view s, bool pre_release) {
  std::vector<std::string> out;
  const std::string_view what = pre_release ? "pre-release" : "build metadata";
  for (;;) {
    const auto dot = s.find('.');
    const std::string_view part = s.substr(0, dot);
    if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char))
      return std::unexpected(fmt::format("the {} is malformed", what));
    if (pre_release && all_digits(part) && part.size() > 1 && part[0] == '0')
      return std::unexpected(fmt::format("the {} has a leading zero", what));
    out.emplace_back(part);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// Lengths are compared first, so "9" comes before "10" although its text sorts after it, and
// digits of any length work without overflow. Other identifiers go by byte value, which puts "RC"
// before "rc".
std::strong_ordering compare_identifiers(const std::string& a, const std::string& b) {
  const bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    // Numeric identifiers have no leading zeros, so the longer is the larger.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a <=> b;
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a <=> b;
}

std::string joined(const std::vector<std::string>& parts) {
  return fmt::format("{}", fmt::join(parts, "."));
}

}  // namespace

std::string SemVer::text() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre_release.empty()) out += fmt::format("-{}", joined(pre_release));
  if (!build.empty()) out += fmt::format("+{}", joined(build));
  return out;
}

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // The "+" must be found before the "-", since build metadata may itself hold hyphens:
  // "1.0.0+a-b" has no pre-release.
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    auto build = identifiers(core.substr(plus + 1), false);
    if (!build) return std::unexpected(build.error());
    v.build = std::move(*build);
    core = core.substr(0, plus);
  }
  // Only the first hyphen separates; in "1.0.0-rc-1" the pre-release is the single identifier
  // "rc-1".
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    auto pre = identifiers(core.substr(dash + 1), true);
    if (!pre) return std::unexpected(pre.error());
    v.pre_release = std::move(*pre);
    core = core.substr(0, dash);
  }
  const auto first = core.find('.');
  const auto second = first == std::string_view::npos ? first : core.find('.', first + 1);
  if (second == std::string_view::npos) return std::unexpected(std::string("a version has three numbers: major.minor.patch"));
  auto major = number(core.substr(0, first), "major");
  if (!major) return std::unexpected(major.error());
  auto minor = number(core.substr(first + 1, second - first - 1), "minor");
  if (!minor) return std::unexpected(minor.error());
  auto patch = number(core.substr(second + 1), "patch");
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

// Equal here is weaker than operator==, which also compares the build metadata.
std::strong_ordering compare(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above every pre-release of its numbers.
  const bool a_release = a.pre_release.empty(), b_release = b.pre_release.empty();
  if (a_release || b_release) {
    if (a_release == b_release) return std::strong_ordering::equal;
    return a_release ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i)
    if (auto c = compare_identifiers(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  // With all shared identifiers equal, the shorter list ranks lower: "rc" comes before "rc.1".
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace pelmo_desktop
