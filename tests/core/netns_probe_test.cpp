// The namespace probe answers in the system's words: a copy of this program
// meets a system whose `ip netns exec` fails as it does in a chroot whose root
// folder is not a mount point (an `ip` first on its PATH that says so, and
// hands every other use to the real one), and the namespace made to ask is
// gone afterwards.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "command.h"
#include "netns.h"
#include "temp_dir.h"

namespace {

constexpr const char* kCopy = "PELMO_NETNS_PROBE_COPY";
constexpr const char* kRefusal = R"("mount --make-rslave /" failed: Invalid argument)";

TEST(NetnsProbe, ACommandTheNamespaceRefusesIsTheReasonAndTheNamespaceGoes) {
  if (std::getenv(kCopy) == nullptr) {
    if (auto why = pelmo_test::netns_unavailable()) GTEST_SKIP() << *why;
    std::string ip = pelmo_test::run_command("command -v ip").output;
    ip.erase(ip.find_last_not_of('\n') + 1);
    pelmo_test::TempDir bin;
    std::ofstream(bin / "ip") << "#!/bin/sh\n"
                              << "[ \"$1 $2\" = \"netns exec\" ] && { echo '" << kRefusal << "' >&2; exit 255; }\n"
                              << "exec " << ip << " \"$@\"\n";
    std::filesystem::permissions(bin / "ip", std::filesystem::perms(0755));
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    auto copy = pelmo_test::run_command(fmt::format("PATH={}:\"$PATH\" {}=1 {} --gtest_filter={}.{}",
                                                    bin.path().string(), kCopy,
                                                    std::filesystem::read_symlink("/proc/self/exe").string(),
                                                    test->test_suite_name(), test->name()));
    EXPECT_EQ(copy.status, 0) << copy.output;
    EXPECT_NE(copy.output.find("[  PASSED  ] 1 test."), std::string::npos) << copy.output;
    return;
  }
  auto why = pelmo_test::netns_unavailable();
  ASSERT_TRUE(why);
  // The namespace's name is given by its form: every process gives the same reason.
  EXPECT_EQ(*why, fmt::format("network namespaces cannot be used here: loopback of pelmo-<pid>-<n>: {}", kRefusal));
  const std::string left = pelmo_test::run_command("ip netns list").output;
  EXPECT_EQ(left.find(fmt::format("pelmo-{}-", ::getpid())), std::string::npos) << left;
}

}  // namespace
