// The namespace probe answers in the system's words: a copy of this program
// meets a system that refuses one step of making a namespace (an `ip` first
// on its PATH that refuses it as such a system does, and hands every other
// use to the real one), and the namespace made to ask is gone afterwards.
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

struct Refusal {
  const char* name;
  const char* ip_line;  // the fake `ip`'s line that refuses
  const char* reason;   // what the probe then says, after "network namespaces cannot be used here: "
};

constexpr Refusal kRefusals[] = {
    // A chroot whose root folder is not a mount point: every `ip netns exec`.
    {"exec", R"([ "$1 $2" = "netns exec" ] && { echo '"mount --make-rslave /" failed: Invalid argument' >&2; exit 255; })",
     R"(loopback of pelmo-<pid>-<n>: "mount --make-rslave /" failed: Invalid argument)"},
    // A user namespace: `ip netns add` fails at its last step and leaves the
    // namespace's file behind.
    {"add", R"([ "$1 $2" = "netns add" ] && { : >"/run/netns/$3"; echo 'setns: Operation not permitted' >&2; exit 1; })",
     "ip netns add pelmo-<pid>-<n>: setns: Operation not permitted"},
};

TEST(NetnsProbe, AStepTheSystemRefusesIsTheReasonAndTheNamespaceGoes) {
  if (const char* copy = std::getenv(kCopy)) {
    const Refusal& refusal = kRefusals[std::stoi(copy)];
    auto why = pelmo_test::netns_unavailable();
    ASSERT_TRUE(why);
    // The namespace's name is given by its form: every process gives the same reason.
    EXPECT_EQ(*why, fmt::format("network namespaces cannot be used here: {}", refusal.reason));
    const std::string left = pelmo_test::run_command("ip netns list").output;
    EXPECT_EQ(left.find(fmt::format("pelmo-{}-", ::getpid())), std::string::npos) << left;
    return;
  }
  if (auto why = pelmo_test::netns_unavailable()) GTEST_SKIP() << *why;
  std::string ip = pelmo_test::run_command("command -v ip").output;
  ip.erase(ip.find_last_not_of('\n') + 1);
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  for (std::size_t i = 0; i < std::size(kRefusals); ++i) {
    SCOPED_TRACE(kRefusals[i].name);
    pelmo_test::TempDir bin;
    std::ofstream(bin / "ip") << "#!/bin/sh\n" << kRefusals[i].ip_line << "\nexec " << ip << " \"$@\"\n";
    std::filesystem::permissions(bin / "ip", std::filesystem::perms(0755));
    auto copy = pelmo_test::run_command(fmt::format("PATH={}:\"$PATH\" {}={} {} --gtest_filter={}.{}",
                                                    bin.path().string(), kCopy, i,
                                                    std::filesystem::read_symlink("/proc/self/exe").string(),
                                                    test->test_suite_name(), test->name()));
    EXPECT_EQ(copy.status, 0) << copy.output;
    EXPECT_NE(copy.output.find("[  PASSED  ] 1 test."), std::string::npos) << copy.output;
  }
}

}  // namespace
