#include "start_up.h"

#include <gtest/gtest.h>

#include <string>

#include "in_process.h"
#include "log_capture.h"
#include "main_window.h"
#include "shell_commands.h"

namespace pelmo_desktop {
namespace {

using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

struct StartCase {
  const char* what;
  std::string api;
  std::expected<std::string, std::string> page;
  bool engine_starts;
  std::string want_page;
  bool want_local;
  std::vector<std::string> infos, warns, errors;
};

TEST(StartUp, TheSavedServerOrTheEngineInThisProcessDecideThePage) {
  const StartCase cases[] = {
      {"a saved http server", "http://10.0.0.5:4178", "http://10.0.0.5:4178/?token=abc", true,
       "http://10.0.0.5:4178/?token=abc", false, {"connecting to the remote daemon at http://10.0.0.5:4178"}, {}, {}},
      {"a saved https server without a pin", "https://10.0.0.5",
       std::unexpected(std::string("This https server has no trusted certificate yet: use Server > Change server.")),
       true, "pelmo://shell.invalid/index.html", false, {"connecting to the remote daemon at https://10.0.0.5"}, {},
       {"This https server has no trusted certificate yet: use Server > Change server."}},
      {"no saved server", "", "unused", true, "http://127.0.0.1:4178/", true,
       {"engine and API started in-process on 127.0.0.1:4178"}, {}, {}},
      {"no saved server and the port taken", "", "unused", false, "http://127.0.0.1:4178/", false, {},
       {"not starting an engine (open database); connecting to the daemon already on 127.0.0.1:4178"}, {}},
  };
  for (const auto& c : cases) {
    pelmo_test::LogCapture log("pelmo_desktop");
    bool started = false;
    Remote saved;
    saved.api = c.api;
    StartChoice got = choose_start(saved, StartSteps{
        .page_url = [&](const Remote&) { return c.page; },
        .start_in_process = [&]() -> pelmo_core::Result<void> {
          started = true;
          if (c.engine_starts) return {};
          return pelmo_core::fail(pelmo_core::Error("no such table").context("open database"));
        },
    });
    EXPECT_EQ(got.page_address, c.want_page) << c.what;
    EXPECT_EQ(got.local_running, c.want_local) << c.what;
    EXPECT_EQ(started, c.api.empty()) << c.what << ": an engine starts only without a saved server";
    EXPECT_EQ(log.messages(info), c.infos) << c.what;
    EXPECT_EQ(log.messages(warn), c.warns) << c.what;
    EXPECT_EQ(log.messages(err), c.errors) << c.what;
  }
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
