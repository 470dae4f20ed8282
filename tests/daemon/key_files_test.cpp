// Files that hold a key and can be read by other users are named in a
// warning when the daemon loads them: the TLS key, the host key, the vault key.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "auth/host_key.h"
#include "log_capture.h"
#include "temp_dir.h"
#include "tls/material.h"
#include "vault/vault.h"

namespace {

namespace fs = std::filesystem;

struct KeyFile {
  const char* target;                                  // the log target that warns
  std::function<fs::path(const fs::path&)> make;       // writes the key file in a folder, its path
  std::function<bool(const fs::path&)> load;           // loads it from that folder
};

const KeyFile kKeyFiles[] = {
    {"pelmod::tls",
     [](const fs::path& dir) {
       EXPECT_TRUE(pelmod::tls::load_or_create_certificate(dir, {"127.0.0.1"}, false));
       return dir / "tls" / "key.pem";
     },
     [](const fs::path& dir) { return pelmod::tls::load_or_create_certificate(dir, {"127.0.0.1"}, false).has_value(); }},
    {"pelmod::auth",
     [](const fs::path& dir) {
       EXPECT_TRUE(pelmod::auth::load_or_create_host_key(dir));
       return dir / "host.key";
     },
     [](const fs::path& dir) { return pelmod::auth::load_or_create_host_key(dir).has_value(); }},
    {"pelmod::vault",
     [](const fs::path& dir) {
       fs::create_directories(dir);
       std::ofstream(dir / "my.key") << std::string(64, 'a') << "\n";
       fs::permissions(dir / "my.key", fs::perms(0600));
       return dir / "my.key";
     },
     [](const fs::path& dir) {
       pelmod::vault::VaultKeySources sources;
       sources.key_file = dir / "my.key";
       auto opened = pelmod::vault::Vault::open(sources);
       return opened && opened->has_value();
     }},
};

TEST(KeyFiles, AKeyReadableByOthersIsWarnedAbout) {
  for (const KeyFile& k : kKeyFiles) {
    pelmo_test::TempDir dir;
    fs::path file = k.make(dir.path());
    pelmo_test::LogCapture log(k.target, spdlog::level::info);

    ASSERT_TRUE(k.load(dir.path())) << file;
    EXPECT_TRUE(log.messages(spdlog::level::warn).empty()) << file;

    for (auto mode : {fs::perms(0640), fs::perms(0604)}) {
      fs::permissions(file, mode);
      ASSERT_TRUE(k.load(dir.path())) << file;
      auto warnings = log.messages(spdlog::level::warn);
      ASSERT_FALSE(warnings.empty()) << file;
      EXPECT_EQ(warnings.back(), fmt::format("{} is readable by other users (mode {:04o}); make it private: chmod 600 {}",
                                             file.string(), static_cast<unsigned>(mode), file.string()));
    }
    // Writable by the group, readable by no one else: nothing to say.
    fs::permissions(file, fs::perms(0620));
    std::size_t before = log.messages(spdlog::level::warn).size();
    ASSERT_TRUE(k.load(dir.path())) << file;
    EXPECT_EQ(log.messages(spdlog::level::warn).size(), before) << file;
  }
}

}  // namespace
