/*
 * Checks how the desktop picks its first page, prepares its data folder and forms the replies and
 * addresses its commands hand out. Page choice and folder claiming each walk a table of cases and
 * compare the result together with the log lines captured for that case. choose_start takes its
 * outside steps as lambdas, so no server, engine or listener is needed to play a case through. The
 * folder tests work on real directories and modes, while the remaining ones pass plain values in
 * and compare the strings that come back.
 */
#include "shell/start_up.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "as_user.h"
#include "desktop_env.h"
#include "file_mode.h"
#include "host/socket_owner.h"
#include "shell/in_process.h"
#include "log_capture.h"
#include "shell/main_window.h"
#include "shell/shell_commands.h"
#include "temp_dir.h"

namespace pelmo_desktop {
namespace {

using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

// One row: what the saved settings and the three replaced steps give, then the page, flag and log
// lines that must come out. page is what page_url returns, and its error text is expected again as
// the logged error.
struct StartCase {
  const char* what;
  std::string api;
  std::expected<std::string, std::string> page;
  bool engine_starts;
  std::optional<std::uint32_t> listener_owner;  // of 127.0.0.1:4178 when the engine does not start
  std::string want_page;
  bool want_local;
  std::vector<std::string> infos, warns, errors;
};

// Any user but this one.
const std::optional<std::uint32_t> kOther = pelmod::own_user() + 1;

// A saved address wins over the engine: both such rows have engine_starts true, yet started must
// stay false. Without one, an engine that starts gives the local page with local_running true. If
// it fails, the owner of the listener decides: this user's program gives the same page with
// local_running false, while another user's program or none gives the connect page and a second
// warning.
TEST(StartUp, TheSavedServerOrTheEngineInThisProcessDecideThePage) {
  const StartCase cases[] = {
      {"a saved http server", "http://10.0.0.5:4178", "http://10.0.0.5:4178/?token=abc", true, kOther,
       "http://10.0.0.5:4178/?token=abc", false, {"connecting to the remote daemon at http://10.0.0.5:4178"}, {}, {}},
      {"a saved https server without a pin", "https://10.0.0.5",
       std::unexpected(std::string("This https server has no trusted certificate yet: use Server > Change server.")),
       true, kOther, "pelmo://shell.invalid/index.html", false, {"connecting to the remote daemon at https://10.0.0.5"}, {},
       {"This https server has no trusted certificate yet: use Server > Change server."}},
      {"no saved server", "", "unused", true, kOther, "http://127.0.0.1:4178/", true,
       {"engine and API started in-process on 127.0.0.1:4178"}, {}, {}},
      {"no saved server and the port taken by this user", "", "unused", false, pelmod::own_user(),
       "http://127.0.0.1:4178/", false, {},
       {"not starting an engine (open database); connecting to the daemon already on 127.0.0.1:4178"}, {}},
      {"no saved server and the port taken by another user", "", "unused", false, kOther,
       "pelmo://shell.invalid/index.html", false, {},
       {"not starting an engine (open database); connecting to the daemon already on 127.0.0.1:4178",
        fmt::format("another user's program (user {}) holds 127.0.0.1:4178; showing the connect page", *kOther)},
       {}},
      {"no saved server, no engine and nothing listening", "", "unused", false, std::nullopt,
       "pelmo://shell.invalid/index.html", false, {},
       {"not starting an engine (open database); connecting to the daemon already on 127.0.0.1:4178",
        "no program of this user listens on 127.0.0.1:4178; showing the connect page"},
       {}},
  };
  for (const auto& c : cases) {
    // Made inside the loop so that each row sees its own lines; whole lists are compared, so an
    // unexpected extra line fails too.
    pelmo_test::LogCapture log("pelmo_desktop");
    bool started = false;
    Remote saved;
    saved.api = c.api;
    StartChoice got = choose_start(saved, StartSteps{
        .page_url = [&](const Remote&) { return c.page; },
        .start_in_process = [&]() -> pelmo_core::Result<void> {
          // Set before the outcome is chosen, so a failed start counts as an attempt as well.
          started = true;
          if (c.engine_starts) return {};
          return pelmo_core::fail(pelmo_core::Error("no such table").context("open database"));
        },
        .local_listener_owner = [&] { return c.listener_owner; },
    });
    EXPECT_EQ(got.page_address, c.want_page) << c.what;
    EXPECT_EQ(got.local_running, c.want_local) << c.what;
    EXPECT_EQ(started, c.api.empty()) << c.what << ": an engine starts only without a saved server";
    EXPECT_EQ(log.messages(info), c.infos) << c.what;
    EXPECT_EQ(log.messages(warn), c.warns) << c.what;
    EXPECT_EQ(log.messages(err), c.errors) << c.what;
  }
}

// A folder of this user's that is open, such as 0777 or 0750, is narrowed to 0700 with a log line,
// and a private one passes silently. A plain file or another user's folder is refused with an
// error and no info line.
TEST(DataFolder, OneOfThisUsersIsMadePrivateAndOneOfAnotherUsersIsRefused) {
  pelmo_test::TempDir root;
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
    std::string error;  // empty: the folder is used
    unsigned mode;      // of the folder afterwards, when used and there
    std::vector<std::string> infos;
  };
  // Builds the maker for a folder with a given mode; the chmod sets it exactly, since the mode of
  // a new directory is cut by the umask.
  const auto folder = [](unsigned mode) {
    return [mode](const std::filesystem::path& dir) {
      std::filesystem::create_directory(dir);
      ::chmod(dir.c_str(), mode);
    };
  };
  // Each row has a parent folder named after it, so the last part can be Pelmo in all of them.
  const auto path_of = [&](const char* what) { return root.path() / what / "Pelmo"; };
  std::vector<Case> cases = {
      {"missing", [](const std::filesystem::path&) {}, "", 0, {}},
      {"private", folder(0700), "", 0700, {}},
      {"open to all", folder(0777), "", 0700,
       {fmt::format("the data folder {} was open to other users (mode 0777); it is private now",
                    path_of("open to all").string())}},
      {"open to its group", folder(0750), "", 0700,
       {fmt::format("the data folder {} was open to other users (mode 0750); it is private now",
                    path_of("open to its group").string())}},
      {"a file", [](const std::filesystem::path& dir) { pelmo_desktop_test::write_text(dir, ""); },
       fmt::format("the data folder {} is not a folder; the desktop keeps its settings and keys only in a private "
                   "folder of its own user",
                   path_of("a file").string()), 0, {}},
  };
  // Giving a folder to another user needs rights an ordinary account lacks, so this row is added
  // only where that can be done.
  if (!pelmo_test::other_user_unavailable()) {
    cases.push_back({"another user's",
                     [](const std::filesystem::path& dir) {
                       std::filesystem::create_directory(dir);
                       ::chmod(dir.c_str(), 0700);
                       ASSERT_EQ(::chown(dir.c_str(), pelmo_test::kNobody, pelmo_test::kNogroup), 0);
                     },
                     fmt::format("the data folder {} belongs to another user (uid 65534); the desktop keeps its "
                                 "settings and keys only in a private folder of its own user",
                                 path_of("another user's").string()),
                     0700,
                     {}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto dir = path_of(c.what);
    std::filesystem::create_directories(dir.parent_path());
    c.make(dir);
    pelmo_test::LogCapture log("pelmo_desktop");
    auto claimed = claim_data_dir(dir);
    if (c.error.empty()) {
      ASSERT_TRUE(claimed) << claimed.error();
      EXPECT_EQ(*claimed, dir);
    } else {
      ASSERT_FALSE(claimed);
      EXPECT_EQ(claimed.error(), c.error);
    }
    // Zero skips the check: the missing folder has no mode to read, and the plain file was
    // refused.
    if (c.mode != 0) {
      EXPECT_EQ(pelmo_test::mode_of(dir), c.mode);
    }
    EXPECT_EQ(log.messages(info), c.infos);
  }
  EXPECT_FALSE(std::filesystem::exists(path_of("missing"))) << "nothing is made before it is written to";
}

// The 0777 folder has to come back as 0700 through desktop_data_dir, which is given no path; home
// must therefore exist first, as it sets the environment.
TEST(DataFolder, TheDesktopsOwnFolderIsClaimedAtStartUp) {
  pelmo_desktop_test::DesktopHome home;
  std::filesystem::create_directories(home.data_dir());
  ::chmod(home.data_dir().c_str(), 0777);
  auto dir = desktop_data_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, home.data_dir());
  EXPECT_EQ(pelmo_test::mode_of(home.data_dir()), 0700u);
}

TEST(StartUp, TheLoggedAddressStopsBeforeTheToken) {
  EXPECT_EQ(loggable_address("http://127.0.0.1:4178/"), "http://127.0.0.1:4178/");
  EXPECT_EQ(loggable_address("http://127.0.0.1:41800/?token=pt_abc"), "http://127.0.0.1:41800/");
}

TEST(SyncCommands, CurrentHidesASessionTokenAndSortsThePins) {
  EXPECT_EQ(current_reply("", "", "", {}, {}, false),
            R"({"api":"","token":"","user":"","recent":[],"pins":{},"local_running":false})");
  EXPECT_EQ(current_reply("https://b", "ps_", "ann", {"https://b", "http://a"},
                          {{"https://10.0.0.2", "AA"}, {"https://10.0.0.1", "BB"}}, true),
            R"({"api":"https://b","token":"","user":"ann","recent":["https://b","http://a"],)"
            R"("pins":{"https://10.0.0.1":"BB","https://10.0.0.2":"AA"},"local_running":true})");
  // The token ps_ above comes back blank, but the match minds case: PS_ with 64 letters is handed
  // back, as is pt_abc.
  const std::string upper = "PS_" + std::string(64, 'a');
  EXPECT_NE(current_reply("", upper, "", {}, {}, false).find(upper), std::string::npos);
  EXPECT_NE(current_reply("", "pt_abc", "", {}, {}, false).find("pt_abc"), std::string::npos);
}

TEST(SyncCommands, OpenWebFormsTheDevicesAddress) {
  struct Case {
    std::string address;
    bool https;
    std::expected<std::string, std::string> want;
  };
  // 253 characters are still accepted as a name and 254 are refused.
  const std::string long_name(253, 'a');
  const Case cases[] = {
      {"10.0.0.1", false, "http://10.0.0.1/"},
      {"fe80::1", true, "https://[fe80::1]/"},
      {"router.lan", false, "http://router.lan/"},
      {long_name, false, "http://" + long_name + "/"},
      {long_name + "a", false, std::unexpected(long_name + "a is not an address a browser can open.")},
      {"10.0.0.1:8080", false, std::unexpected(std::string("10.0.0.1:8080 is not an address a browser can open."))},
      {"-router", false, std::unexpected(std::string("-router is not an address a browser can open."))},
      {"a b", false, std::unexpected(std::string("a b is not an address a browser can open."))},
      {"", false, std::unexpected(std::string(" is not an address a browser can open."))},
  };
  for (const auto& c : cases) EXPECT_EQ(web_address(c.address, c.https), c.want) << c.address;
}

}  // namespace
}  // namespace pelmo_desktop
