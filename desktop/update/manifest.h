#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/semver.h"

namespace pelmo_desktop::update {

// The key of this build's entry under "platforms" in the update manifest:
// "{os}-{architecture}", e.g. "linux-x86_64".
std::string_view platform_key();

// One release as the update manifest offers it to this platform.
struct Release {
  SemVer version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // the https address of the program file
  std::string signature;  // the minisign signature of that file
};

// Reads the update manifest, a JSON object:
//   {"version": "0.4.0", "notes": "...", "pub_date": "2026-12-01T00:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "..."}}}
// A manifest without "platforms" may carry "url" and "signature" at the top
// level for the one platform that asked. Fails with a text that names the
// fault: JSON errors, a version that is not semantic, no entry for `platform`,
// a download address that is not https.
std::expected<Release, std::string> read_manifest(std::string_view text, std::string_view platform);

}  // namespace pelmo_desktop::update
