/*
 * Exercises the two checks that decide what a page may do: which web origins are handed a
 * capability for the main window, and which callers count as the app's own pages. Grant tests pass
 * addresses to a GrantedOrigins together with a callback that stands for the permission layer,
 * then compare what the callback received, the remembered origins and the log. An origin moves
 * from address to callback to remembered list, and it is remembered only if the callback accepts
 * it. The last test is separate: it feeds caller addresses to require_own_page and compares the
 * refusal text.
 */
#include "tools/page_permissions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"

namespace pelmo_desktop::tools {
namespace {

// Records the capabilities handed to it; refuses while `refusal` is set.
struct FakeAuthority {
  std::vector<Capability> added;
  std::string refusal;
  // The returned callback holds a pointer to this object, so the FakeAuthority must outlive it. It
  // reads `refusal` at the moment of the call, which lets a test switch between accepting and
  // refusing between two grants. A refused call records nothing.
  AddCapability add() {
    return [this](const Capability& c) -> std::expected<void, std::string> {
      if (!refusal.empty()) return std::unexpected(refusal);
      added.push_back(c);
      return {};
    };
  }
};

TEST(PagePermissions, GrantsEachOriginOnceInTheOrderTheyCome) {
  pelmo_test::LogCapture log("pelmo_desktop::tools");
  FakeAuthority authority;
  GrantedOrigins origins;
  origins.grant("http://127.0.0.1:4178/?token=abc", authority.add());
  // Stops the test here if nothing was added, because the next line indexes the vector.
  ASSERT_EQ(authority.added.size(), 1u);
  // Refers into the vector, so a later grant that appends can leave it dangling. Keep all reads of
  // it above the loop that adds more origins.
  const Capability& first = authority.added[0];
  EXPECT_EQ(first.identifier, "server-page-0");
  EXPECT_EQ(first.description, "");
  EXPECT_TRUE(first.local);
  EXPECT_EQ(first.windows, std::vector<std::string>{"main"});
  EXPECT_TRUE(first.webviews.empty());
  EXPECT_EQ(first.remote_urls, std::vector<std::string>{"http://127.0.0.1:4178/*"});
  EXPECT_EQ(first.permissions, (std::vector<std::string>{"allow-tools-info", "allow-launch-device", "allow-open-web",
                                                         "allow-open-tools-window"}));
  EXPECT_EQ(log.messages(spdlog::level::info),
            std::vector<std::string>{"the page at http://127.0.0.1:4178 may open devices"});

  // Another path or query of the same origin: nothing, not even a log line.
  origins.grant("http://127.0.0.1:4178/devices?token=other#x", authority.add());
  EXPECT_EQ(authority.added.size(), 1u);
  EXPECT_EQ(log.messages(spdlog::level::info).size(), 1u);

  struct Case {
    const char* address;
    const char* origin;
  };
  const Case cases[] = {
      {"https://Router.LAN:443/x", "https://router.lan"},
      {"HTTP://Router.LAN:80/", "http://router.lan"},
      {"http://[FE80::1]:8080/", "http://[fe80::1]:8080"},
      {"http://127.0.0.1:41234/?token=t", "http://127.0.0.1:41234"},
      {"pelmo://shell.invalid/index.html", "pelmo://shell.invalid"},
  };
  // Five new origins on top of the first one give the six capabilities expected next. The same
  // host under http and https counts as two origins.
  for (const auto& c : cases) origins.grant(c.address, authority.add());
  ASSERT_EQ(authority.added.size(), 6u);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Case 0 sits at index 1 and is numbered 1, since the first grant of the test already took
    // index 0 and the name server-page-0.
    EXPECT_EQ(authority.added[i + 1].identifier, "server-page-" + std::to_string(i + 1));
    EXPECT_EQ(authority.added[i + 1].remote_urls, std::vector<std::string>{std::string(cases[i].origin) + "/*"});
  }
  EXPECT_EQ(origins.origins(),
            (std::vector<std::string>{"http://127.0.0.1:4178", "https://router.lan", "http://router.lan",
                                      "http://[fe80::1]:8080", "http://127.0.0.1:41234", "pelmo://shell.invalid"}));

  // Addresses without an origin grant nothing and log nothing.
  for (const char* none : {"", "/index.html", "index.html", "127.0.0.1:4178", "http://", "mailto:x@y", "about:blank"})
    origins.grant(none, authority.add());
  EXPECT_EQ(authority.added.size(), 6u);
  EXPECT_EQ(log.messages(spdlog::level::info).size(), 6u);
  EXPECT_TRUE(log.messages(spdlog::level::err).empty());
}

TEST(PagePermissions, ARefusedGrantRetriesUnderTheSameNumber) {
  pelmo_test::LogCapture log("pelmo_desktop::tools");
  FakeAuthority authority;
  GrantedOrigins origins;
  origins.grant("http://10.1.1.1/", authority.add());
  // Set after the first grant went through, so number 0 is in use and the refused origin is the
  // one that would get number 1.
  authority.refusal = "the layer said no";
  origins.grant("http://10.2.2.2:8080/", authority.add());
  EXPECT_EQ(log.messages(spdlog::level::err),
            std::vector<std::string>{"granting http://10.2.2.2:8080: the layer said no"});
  // A refused origin must not be remembered, or the later grant would be taken for a repeat and
  // never reach the authority.
  EXPECT_EQ(origins.origins(), std::vector<std::string>{"http://10.1.1.1"});

  authority.refusal.clear();
  origins.grant("http://10.2.2.2:8080/again", authority.add());
  ASSERT_EQ(authority.added.size(), 2u);
  EXPECT_EQ(authority.added[1].identifier, "server-page-1");
  EXPECT_EQ(origins.origins(), (std::vector<std::string>{"http://10.1.1.1", "http://10.2.2.2:8080"}));
}

TEST(PagePermissions, ConcurrentGrantsOfOneOriginAddOneCapability) {
  // Atomic because the callback may run on several of the threads below.
  std::atomic<int> added{0};
  GrantedOrigins origins;
  AddCapability add = [&](const Capability&) -> std::expected<void, std::string> {
    added.fetch_add(1);
    return {};
  };
  std::vector<std::thread> threads;
  // Eight threads send different queries of one origin. The lambda copies `i`, which changes as
  // the loop goes on, and refers to the rest, which stays alive until the threads are joined.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { origins.grant("http://127.0.0.1:4178/?n=" + std::to_string(i), add); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(added.load(), 1);
  EXPECT_EQ(origins.origins().size(), 1u);
}

TEST(PagePermissions, OwnPagesOnlyForTheWinBoxCommands) {
  // The table below keeps raw pointers into this string, so it must stay alive and unchanged until
  // the loop is done.
  const std::string refusal = "This can only be changed in the app's own settings window.";
  struct Case {
    const char* address;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"pelmo://shell.invalid/tools.html", nullptr},
      {"pelmo://shell.invalid/index.html?x#y", nullptr},
      // Only the own scheme at the own host: the own host under http is
      // whatever a proxy or resolver answers, the own scheme elsewhere nothing.
      {"http://shell.invalid/", refusal.c_str()},
      {"http://shell.invalid:8080/x", refusal.c_str()},
      {"https://SHELL.invalid/", refusal.c_str()},
      {"pelmo://elsewhere/tools.html", refusal.c_str()},
      {"pelmo://SHELL.invalid/tools.html", refusal.c_str()},
      {"pelmo://shell.invalid:8080/tools.html", refusal.c_str()},
      {"pelmo://user@shell.invalid/tools.html", refusal.c_str()},
      {"http://127.0.0.1:4178/", refusal.c_str()},
      {"http://shell.invalid.example/", refusal.c_str()},
      {"http://[::1]/", refusal.c_str()},
      {"about:blank", refusal.c_str()},
      {"", refusal.c_str()},
  };
  for (const auto& c : cases) {
    // The address is the one field that varies; the other fields stay the same, so a refusal can
    // come from nothing else.
    auto own = require_own_page(window::Caller{"tools", "tools", c.address, true});
    if (c.error) {
      // Must stop on failure, since the next line reads the error, which exists only when the call
      // was refused.
      ASSERT_FALSE(own) << c.address;
      EXPECT_EQ(own.error(), c.error) << c.address;
    } else {
      // The streamed error() is evaluated only when the expectation fails, so it is not read from
      // a result that holds a value.
      EXPECT_TRUE(own) << c.address << ": " << own.error();
    }
  }
}

}  // namespace
}  // namespace pelmo_desktop::tools
