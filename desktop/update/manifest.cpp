/*
 * Turns the manifest's JSON text into a Release for one platform. The Record specialisations tell
 * the JSON reader which members must be present; read_manifest then parses the version, picks the
 * download entry and checks its address. Each failure returns its text at once, so a Release comes
 * back only with a parsed version and an https address. The signature passes through as text and
 * is not checked here.
 */
#include "update/manifest.h"

#include <tuple>

#include <fmt/format.h>

#include "json/bind.h"
#include "common/url.h"

namespace pelmo_desktop::update {
namespace {

struct PlatformEntry {
  std::string url;
  std::string signature;
};

struct Manifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

}  // namespace
}  // namespace pelmo_desktop::update

namespace pelmo_core::json {

template <>
struct Record<pelmo_desktop::update::PlatformEntry> {
  using R = pelmo_desktop::update::PlatformEntry;
  static constexpr std::string_view name = "PlatformEntry";
  static constexpr auto fields = std::tuple{required("url", &R::url), required("signature", &R::signature)};
};

template <>
struct Record<pelmo_desktop::update::Manifest> {
  using R = pelmo_desktop::update::Manifest;
  static constexpr std::string_view name = "Manifest";
  static constexpr auto fields =
      std::tuple{required("version", &R::version),     optional("notes", &R::notes),
                 optional("pub_date", &R::pub_date),   optional("platforms", &R::platforms),
                 optional("url", &R::url),             optional("signature", &R::signature)};
};

}  // namespace pelmo_core::json

namespace pelmo_desktop::update {

// The preprocessor makes the choice, so an architecture without a branch, such as 32-bit RISC-V,
// stops the build instead of failing at run time.
std::string_view platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#elif defined(__riscv) && __riscv_xlen == 64
  return "linux-riscv64";
#else
#error "no update platform key for this architecture"
#endif
}

std::expected<Release, std::string> read_manifest(std::string_view text, std::string_view platform) {
  auto manifest = pelmo_core::json::read<Manifest>(text);
  if (!manifest) return std::unexpected("the update manifest cannot be read: " + manifest.error().to_string());
  auto version = parse_semver(manifest->version);
  if (!version) return std::unexpected("the update manifest's version is not a semantic version: " + version.error());

  Release out{std::move(*version), std::move(manifest->notes), std::move(manifest->pub_date), {}, {}};
  // A platforms object decides alone, even when empty: if it lacks the platform, the top-level url
  // and signature are not consulted.
  if (manifest->platforms) {
    auto entry = manifest->platforms->find(std::string(platform));
    if (entry == manifest->platforms->end())
      return std::unexpected(fmt::format("the update manifest has no release for {}", platform));
    out.url = std::move(entry->second.url);
    out.signature = std::move(entry->second.signature);
  } else if (manifest->url && manifest->signature) {
    // Reached only with both members present; a url without a signature ends in the error below.
    out.url = std::move(*manifest->url);
    out.signature = std::move(*manifest->signature);
  } else {
    return std::unexpected(fmt::format("the update manifest has no release for {}", platform));
  }
  auto address = parse_url(out.url);
  if (!address || address->scheme != "https")
    return std::unexpected(fmt::format("the update manifest's download for {} is not an https address", platform));
  // Keeps the parsed address's own text, so that the address handed on is the one whose scheme was
  // checked.
  out.url = address->text();
  return out;
}

}  // namespace pelmo_desktop::update
