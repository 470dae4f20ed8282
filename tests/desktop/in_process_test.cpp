/*
 * Starts the daemon inside the test process and checks the two ways it can fail before the one in
 * which it serves. Each test points XDG_DATA_HOME at a temporary folder before the start, so the
 * Pelmo folder found or missing there tells how far the start came. HeldPort supplies the
 * addresses: kept alive it blocks its port, and through free_port() it only finds a number and
 * lets it go.
 */
#include "shell/in_process.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "free_port.h"
#include "http_client.h"
#include "base/ip.h"
#include "temp_dir.h"

namespace pelmo_desktop {
namespace {

using pelmo_core::net::SocketAddr;

// A listener held by "another program" on a free loopback port.
struct HeldPort {
  int fd = -1;
  SocketAddr address;
  HeldPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    // The port stays 0, so the kernel picks a free one at bind; getsockname then reads back which
    // it was.
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
    ::listen(fd, 4);
    socklen_t len = sizeof in;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len);
    address = *pelmo_core::net::parse_socket_addr("127.0.0.1:" + std::to_string(ntohs(in.sin_port)));
  }
  ~HeldPort() { ::close(fd); }
};

// A port number that was free a moment ago.
SocketAddr free_port() {
  // The listener closes on return, after the address is copied out, so the daemon can bind that
  // port.
  HeldPort held;
  return held.address;
}

TEST(InProcess, APortHeldByAnotherProgramIsReportedInTheSystemsWordsAndNothingStarts) {
  pelmo_test::TempDir home;
  ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
  HeldPort held;
  auto started = start_in_process(held.address);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().to_string(), "Address already in use");
  EXPECT_FALSE(std::filesystem::exists(home.path() / "Pelmo")) << "nothing was started";
}

TEST(InProcess, AFolderThatCannotBeMadeNamesTheStep) {
  pelmo_test::TempDir home;
  // A regular file stands where the data folder should be, so creating Pelmo beneath it has to
  // fail.
  std::filesystem::path blocked = home.path() / "file";
  { std::FILE* f = std::fopen(blocked.c_str(), "w"); std::fclose(f); }
  ::setenv("XDG_DATA_HOME", blocked.c_str(), 1);
  auto started = start_in_process(free_port());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "create " + (blocked / "Pelmo").string());
}

TEST(InProcess, StartsTheDaemonAndReturnsOnceItsPortAnswers) {
  pelmo_test::TempDir home;
  ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
  SocketAddr address = free_port();
  ASSERT_TRUE(start_in_process(address));
  EXPECT_TRUE(std::filesystem::exists(home.path() / "Pelmo" / "pelmo.sqlite"));
  // No wait: the port already answers, and a loopback caller needs no account.
  auto client = pelmo_test::HttpClient::plain(address);
  ASSERT_TRUE(client.connected());
  pelmo_test::HttpRequest status;
  status.target = "/api/status";
  auto answer = client.send(status);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_NE(answer->body.find("\"version\""), std::string::npos);
  // A second start on the same address finds it taken.
  EXPECT_FALSE(start_in_process(address));
}

}  // namespace
}  // namespace pelmo_desktop
