// The daemon fixture's command line and exit status: its help, a wrong
// command line (status 2), and a daemon that cannot run (status 1 with the
// reason): its address in use, its data folder held by another daemon or not
// writable.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include <fmt/format.h>

#include "as_user.h"
#include "child_process.h"
#include "command.h"
#include "free_port.h"
#include "raw_client.h"
#include "temp_dir.h"

namespace {

using pelmo_test::ChildProcess;
using pelmo_test::CommandResult;
using pelmo_test::testd_path;

// Runs the fixture to its end (killed after 30 s: a fixture that should have
// ended shows as status 124).
CommandResult run_testd(const std::string& args, const std::string& prefix = "") {
  return pelmo_test::run_command(fmt::format("{}timeout 30 {} {}", prefix, testd_path(), args));
}

std::string loopback_bind() { return fmt::format("127.0.0.1:{}", pelmo_test::free_port()); }

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// A fixture serving `data`, started and listening.
struct Serving {
  std::string bind = loopback_bind();
  ChildProcess process;
  Serving(const std::string& data, const std::filesystem::path& log)
      : process({testd_path(), "--data", data, "--bind", bind}, log) {}
  bool up() { return process.wait_for_output("API on http://" + bind); }
};

}  // namespace

TEST(FixtureCommandLine, HelpHasALinePerOption) {
  CommandResult help = run_testd("--help");
  EXPECT_EQ(help.status, 0);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < help.output.size();) {
    std::size_t end = help.output.find('\n', at);
    lines.push_back(help.output.substr(at, end - at));
    at = end == std::string::npos ? help.output.size() : end + 1;
  }
  const std::vector<std::string> starts = {
      "usage: pelmo-testd --data DIR --bind ADDR:PORT [option...]",
      "  --data DIR ",
      "  --bind ADDR:PORT ",
      "  --tls-bind ADDR:PORT ",
      "  --tls-name NAME ",
      "  --accounts ",
      "  --help ",
  };
  ASSERT_EQ(lines.size(), starts.size()) << help.output;
  for (std::size_t i = 0; i < starts.size(); ++i) EXPECT_TRUE(lines[i].starts_with(starts[i])) << lines[i];
  EXPECT_EQ(run_testd("-h").output, help.output);
}

TEST(FixtureCommandLine, AWrongCommandLineIsNamedWithStatusTwo) {
  pelmo_test::TempDir dir;
  const std::string data = (dir / "Pelmo").string();
  struct Case {
    std::string args;
    std::string said;
  };
  const Case cases[] = {
      {"--bogus", "unknown argument \"--bogus\""},
      {"--data " + data + " --bind 127.0.0.1:1 extra", "unknown argument \"extra\""},
      {"--data", "--data needs a value (DIR)"},
      {"--data " + data + " --bind", "--bind needs a value (ADDR:PORT)"},
      {"--data " + data + " --bind 127.0.0.1:1 --tls-name", "--tls-name needs a value (NAME)"},
      {"--bind 127.0.0.1:1", "--data is required"},
      {"--data " + data, "--bind is required"},
      {"--data " + data + " --bind 127.0.0.1", "--bind \"127.0.0.1\" is not an address with a port"},
      {"--data " + data + " --bind 127.0.0.1:1 --tls-bind x", "--tls-bind \"x\" is not an address with a port"},
  };
  for (const Case& c : cases) {
    CommandResult got = run_testd(c.args);
    EXPECT_EQ(got.status, 2) << c.args;
    EXPECT_EQ(first_line(got.output), "pelmo-testd: " + c.said) << c.args;
    EXPECT_NE(got.output.find("\nusage: pelmo-testd "), std::string::npos) << c.args;
  }
  EXPECT_FALSE(std::filesystem::exists(data)) << "nothing is made before the command line is right";
}

TEST(FixtureCommandLine, AnAddressInUseEndsTheFixture) {
  pelmo_test::TempDir dir;
  Serving first((dir / "a").string(), dir / "a.log");
  ASSERT_TRUE(first.up()) << first.process.output();
  CommandResult second = run_testd(fmt::format("--data {} --bind {}", (dir / "b").string(), first.bind));
  EXPECT_EQ(second.status, 1) << second.output;
  EXPECT_NE(second.output.find(fmt::format("API stopped: bind {}: Address already in use", first.bind)),
            std::string::npos)
      << second.output;
  EXPECT_EQ(first.process.stop(), 0);
}

TEST(FixtureCommandLine, ADataFolderServesOneDaemonAtATime) {
  pelmo_test::TempDir dir;
  const std::string data = (dir / "Pelmo").string();
  {
    Serving first(data, dir / "first.log");
    ASSERT_TRUE(first.up()) << first.process.output();
    CommandResult second = run_testd(fmt::format("--data {} --bind {}", data, loopback_bind()));
    EXPECT_EQ(second.status, 1) << second.output;
    std::string refusal = fmt::format("start: data folder {}: in use by another Pelmo daemon (process ", data);
    EXPECT_NE(second.output.find(refusal), std::string::npos) << second.output;
    EXPECT_EQ(first.process.stop(), 0);
  }
  Serving after(data, dir / "after.log");
  EXPECT_TRUE(after.up()) << "the lock ended with its daemon: " << after.process.output();
}

TEST(FixtureCommandLine, ADataFolderThatCannotBeWrittenIsNamedWithTheReason) {
  pelmo_test::TempDir dir;
  std::filesystem::path data = dir / "Pelmo";
  std::filesystem::create_directories(data);
  // Root writes anywhere, so as root the fixture runs as nobody in a folder of root's.
  std::string prefix;
  if (pelmo_test::is_root()) {
    prefix = "setpriv --reuid=nobody --regid=nogroup --clear-groups ";
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
    if (auto why = pelmo_test::other_user_unavailable(testd_path())) GTEST_SKIP() << *why;
  } else {
    ASSERT_EQ(::chmod(data.c_str(), 0500), 0);
  }
  CommandResult got = run_testd(fmt::format("--data {} --bind {}", data.string(), loopback_bind()), prefix);
  ::chmod(data.c_str(), 0700);
  EXPECT_EQ(got.status, 1) << got.output;
  EXPECT_NE(got.output.find(fmt::format("start: data folder {}: cannot write: Permission denied", data.string())),
            std::string::npos)
      << got.output;
  EXPECT_FALSE(std::filesystem::exists(data / "pelmo.sqlite"));
}
