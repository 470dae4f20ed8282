// No descriptor of the desktop reaches a program it starts: every socket of
// the API's listeners and connections, of the tunnel and of its client to the
// server is close-on-exec from its first instant.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "daemon_server.h"
#include "descriptors.h"
#include "desktop_env.h"
#include "eventually.h"
#include "raw_client.h"
#include "tls/material.h"
#include "client/tunnel.h"

namespace pelmo_desktop {
namespace {

std::size_t socket_count() {
  std::size_t n = 0;
  for (const auto& [fd, target] : pelmo_test::descriptors_of(::getpid())) n += target.starts_with("socket:");
  return n;
}

// This process's sockets that a program it starts would inherit.
std::vector<std::string> inheritable_sockets() {
  std::vector<std::string> out;
  for (const auto& [fd, target] : pelmo_test::descriptors_of(::getpid())) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (target.starts_with("socket:") && flags >= 0 && (flags & FD_CLOEXEC) == 0) {
      out.push_back(fmt::format("{} {}", fd, target));
    }
  }
  return out;
}

TEST(InheritedDescriptors, EverySocketOfTheApiTheTunnelAndItsClientIsCloseOnExec) {
  pelmo_desktop_test::DesktopHome home;
  const std::size_t before = socket_count();
  pelmo_test::DaemonServer daemon(pelmo_test::DaemonServer::Options{.tls = true, .accounts = true});
  // Connections the serve loops hold: a request not yet ended, and a TLS
  // handshake that has begun.
  pelmo_test::RawClient plain(daemon.http());
  ASSERT_TRUE(plain.connected());
  ASSERT_TRUE(plain.send("GET /api/status HTTP/1.1\r\n"));
  pelmo_test::RawClient handshake(*daemon.https());
  ASSERT_TRUE(handshake.connected());
  ASSERT_TRUE(handshake.send(std::string(1, '\x16')));
  // A connection the tunnel carries to the server over a connection of its own.
  auto port = start_tunnel(fmt::format("https://127.0.0.1:{}", daemon.https()->port), daemon.state().tls->fingerprint);
  ASSERT_TRUE(port) << port.error();
  pelmo_test::RawClient carried(*pelmo_core::net::parse_socket_addr(fmt::format("127.0.0.1:{}", *port)));
  ASSERT_TRUE(carried.connected());
  ASSERT_TRUE(carried.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));

  // Three listeners, the three clients here, their three server ends, and the
  // tunnel's connection to the server with its server end.
  EXPECT_TRUE(pelmo_test::eventually([&] { return socket_count() >= before + 11; })) << socket_count() - before;
  EXPECT_EQ(inheritable_sockets(), std::vector<std::string>{});
}

}  // namespace
}  // namespace pelmo_desktop
