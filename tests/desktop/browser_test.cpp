/*
 * Checks that open_in_browser hands an address unchanged to the desktop's default handler, and
 * returns an error when the scheme has none. A shell script is registered for http in the
 * session's own folders before the first opening, and the test then waits for the file that script
 * writes.
 */
#include "shell/browser.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "desktop_session.h"
#include "gtk_driver.h"

namespace pelmo_desktop {
namespace {

// The session's own folders make a fake browser the handler of http
// addresses; it writes the address it was given.
TEST(Browser, TheAddressGoesToTheDefaultBrowser) {
  auto* session = pelmo_test::DesktopSession::get();
  if (session == nullptr) GTEST_SKIP() << pelmo_test::DesktopSession::unavailable_reason();
  const auto apps = session->data_home() / "applications";
  std::filesystem::create_directories(apps);
  const auto out = session->home() / "browser.out";
  const auto program = session->home() / "fake-browser";
  // Writes under a temporary name and renames it, so the wait below, which looks only for the
  // file's existence, cannot find it half written.
  std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << out.string() << ".tmp && mv " << out.string()
                         << ".tmp " << out.string() << "\n";
  ::chmod(program.c_str(), 0755);
  std::ofstream(apps / "pelmo-test-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << program.string()
      << " %u\nMimeType=x-scheme-handler/http;\n";
  std::filesystem::create_directories(session->home() / ".config");
  std::ofstream(session->home() / ".config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/http=pelmo-test-browser.desktop\n";

  // The brackets and colons of an IPv6 address would show any escaping on the way.
  ASSERT_TRUE(open_in_browser("http://[fe80::1]/"));
  ASSERT_TRUE(pelmo_test::run_until([&] { return std::filesystem::exists(out); }, std::chrono::seconds(10)));
  std::ifstream in(out);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "http://[fe80::1]/");

  auto refused = open_in_browser("nosuchscheme-pelmo:x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Could not open a browser: ")) << refused.error();
}

}  // namespace
}  // namespace pelmo_desktop
