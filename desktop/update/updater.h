#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "update/manifest.h"
#include "update/minisign.h"
#include "common/semver.h"
#include "update/transfer.h"

namespace pelmo_desktop::update {

// The updater's configured settings, as the application's configuration holds them.
struct UpdaterSettings {
  std::vector<std::string> endpoints;  // https addresses of the update manifest, asked in order
  std::string pubkey;                  // Base64 of a minisign public-key file (152 characters)
};

// An updater made from the settings: the parsed endpoints and key, and how it
// talks to the update server.
struct UpdaterSetup {
  UpdaterSettings settings;
  std::chrono::milliseconds timeout{30'000};
  std::filesystem::path ca_file;  // tests only: certificates trusted in place of the system's
};

// The largest manifest and program file that the updater takes in.
inline constexpr std::size_t kManifestLimit = 1 << 20;
inline constexpr std::size_t kProgramLimit = std::size_t{1} << 30;

class Updater {
 public:
  // Refuses an empty endpoint list, an endpoint that is not an absolute https
  // address, and a key that is not a minisign public key.
  static std::expected<Updater, std::string> build(UpdaterSetup setup, SemVer running);

  // Asks the endpoints in order until one gives a manifest with a release for
  // this platform; none when that release is not newer than the running one.
  // The last endpoint's failure when none answers. Blocking.
  std::expected<std::optional<Release>, std::string> check() const;

  // Downloads `release` into the open, empty file `fd` as it arrives and
  // verifies the file against the key, then that the signed comment names the
  // release's version. Refuses a release that is not newer than the running
  // one. `on_chunk` sees every piece; `on_downloaded` runs once the download
  // is whole, before the verification. Blocking.
  std::expected<void, std::string> download(const Release& release, int fd, const OnChunk& on_chunk,
                                            const std::function<void()>& on_downloaded) const;

 private:
  Updater(std::vector<std::string> endpoints, MinisignKey key, UpdaterSetup setup, SemVer running)
      : endpoints_(std::move(endpoints)), key_(key), setup_(std::move(setup)), running_(std::move(running)) {}

  TransferOptions options(std::size_t limit) const;

  std::vector<std::string> endpoints_;  // normalised https addresses
  MinisignKey key_;
  UpdaterSetup setup_;
  SemVer running_;
};

}  // namespace pelmo_desktop::update
