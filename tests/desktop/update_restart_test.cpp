#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "auth/digest.h"
#include "child_process.h"
#include "file_bytes.h"
#include "minisign_signer.h"
#include "temp_dir.h"
#include "update/manifest.h"
#include "update_server.h"

namespace pelmo_desktop::update {
namespace {

std::string sha256_hex(std::string_view data) { return pelmod::auth::hex_lower(pelmod::auth::sha256(data)); }

std::string probe_path() {
  const char* bin = std::getenv("PELMO_TEST_BIN");
  return std::string(bin != nullptr ? bin : "build") + "/tests/pelmo-update-probe";
}

// The whole road on a real process: the installed program (a copy of the
// probe) checks, downloads, verifies, replaces its own file and restarts with
// execv into the new bytes, which find no descriptor of the old process.
TEST(UpdateRestart, TheNewReleaseReplacesTheProgramFileAndRunsInItsPlace) {
  const std::string probe = pelmo_test::slurp(probe_path());
  ASSERT_FALSE(probe.empty()) << "build the target pelmo-update-probe";
  pelmo_test::TempDir dir;
  const auto program = dir / "pelmo-desktop";
  std::ofstream(program, std::ios::binary) << probe;
  ::chmod(program.c_str(), 0750);

  const std::string release = probe + "\nPELMO-UPDATE-PROBE-RELEASE\n";
  pelmo_test::MinisignSigner signer;
  pelmo_test::UpdateServer server;
  server.answer("/pelmo/latest.json",
                {200, fmt::format(R"({{"version":"0.4.0","notes":"","platforms":{{"{}":{{"url":"{}","signature":"{}"}}}}}})",
                                  platform_key(), server.url("/pelmo-desktop-0.4.0"),
                                  pelmo_test::base64(signer.sign_release(release, "0.4.0")))});
  server.answer("/pelmo-desktop-0.4.0", {200, release});

  const std::string manifest = server.url("/pelmo/latest.json"), key = signer.public_key_setting(),
                    ca = server.ca_file().string();
  pelmo_test::ChildProcess child({program.string(), manifest, key, ca, "0.3.0"}, dir / "probe.log");
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.wait_for_output("restarted", 60)) << child.output();
  // It ends by itself once it has said so; under the sanitizers its exit
  // (the leak check) takes a moment, which a stop now would cut short.
  EXPECT_EQ(child.wait_exit(60), 0) << child.output();
  const std::string out = child.output();
  EXPECT_NE(out.find("dialog: Update Pelmo"), std::string::npos) << out;
  EXPECT_NE(out.find("Pelmo 0.4.0 installed; restarting"), std::string::npos) << out;
  // The new process runs exactly the published bytes, with the old arguments
  // and only the standard descriptors.
  EXPECT_NE(out.find("restarted sha256=" + sha256_hex(release) + " fds=0,1,2 args= [" + manifest + "] [" + key +
                     "] [" + ca + "] [0.3.0]"),
            std::string::npos)
      << out;
  EXPECT_EQ(pelmo_test::slurp(program), release);
  struct stat st{};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"pelmo-desktop", "probe.log"}));
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"/pelmo/latest.json", "/pelmo-desktop-0.4.0"}));
}

}  // namespace
}  // namespace pelmo_desktop::update
