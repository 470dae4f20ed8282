// Who holds the client's end of an accepted connection, from the kernel's
// socket table: this process's own user, another user's program (as root, a
// child acting as nobody), a client that has already let go, and a question
// that would otherwise be answered by the listening socket; IPv4 and IPv6.
// And who holds the listener that a connection to an address reaches.
#include <gtest/gtest.h>

#include <optional>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "as_user.h"
#include "base/fd.h"
#include "free_port.h"
#include "raw_client.h"
#include "host/socket_owner.h"
#include "temp_dir.h"

namespace {

using pelmo_core::net::SocketAddr;

SocketAddr address_of(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (peer) {
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  } else {
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  }
  return pelmo_core::net::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len).value_or(SocketAddr{});
}

// A listening socket on a free port of `at`.
struct Listener {
  explicit Listener(const char* at) {
    SocketAddr bind = *pelmo_core::net::parse_socket_addr(at);
    sockaddr_storage ss{};
    socklen_t len = pelmo_core::net::to_sockaddr(bind, ss);
    fd = pelmo_core::Fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) == 0 && ::listen(fd.get(), 8) == 0) {
      addr = address_of(fd.get(), false);
    }
  }
  // The server's end of the next connection.
  pelmo_core::Fd accept() const { return pelmo_core::Fd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC)); }

  pelmo_core::Fd fd;
  SocketAddr addr;
};

// What the server side of `accepted` learns about its client's owner.
std::optional<std::uint32_t> owner_of_client(const pelmo_core::Fd& accepted) {
  return pelmod::socket_owner(address_of(accepted.get(), true), address_of(accepted.get(), false));
}

class SocketOwner : public ::testing::TestWithParam<const char*> {};

TEST_P(SocketOwner, AClientOfThisProcessIsItsOwnUser) {
  Listener listener(GetParam());
  ASSERT_NE(listener.addr.port, 0);
  pelmo_test::RawClient client(listener.addr);
  ASSERT_TRUE(client.connected());
  auto accepted = listener.accept();
  ASSERT_GE(accepted.get(), 0);
  EXPECT_EQ(owner_of_client(accepted), pelmod::own_user());
  EXPECT_EQ(pelmod::own_user(), static_cast<std::uint32_t>(::geteuid()));

  // Once the client has let go of its end, nothing vouches for an owner.
  client.close();
  EXPECT_EQ(owner_of_client(accepted), std::nullopt);
}

TEST_P(SocketOwner, TheListeningSocketNeverAnswersForAClient) {
  Listener listener(GetParam());
  ASSERT_NE(listener.addr.port, 0);
  // Asked for a connection at the listener's own port that does not exist,
  // the kernel's lookup would describe the listener itself.
  SocketAddr far{listener.addr.ip, 9};
  EXPECT_EQ(pelmod::socket_owner(listener.addr, far), std::nullopt);
  EXPECT_EQ(pelmod::socket_owner(SocketAddr{listener.addr.ip, 1}, listener.addr), std::nullopt);
}

TEST_P(SocketOwner, AnotherUsersClientIsThatUser) {
  if (auto why = pelmo_test::other_user_unavailable()) GTEST_SKIP() << *why;
  Listener listener(GetParam());
  ASSERT_NE(listener.addr.port, 0);
  pelmo_test::ConnectionAsUser client(listener.addr, pelmo_test::kNobody, pelmo_test::kNogroup);
  ASSERT_TRUE(client.connected());
  auto accepted = listener.accept();
  ASSERT_GE(accepted.get(), 0);
  EXPECT_EQ(owner_of_client(accepted), pelmo_test::kNobody);
}

TEST_P(SocketOwner, TheListenerOfAnAddressIsItsOwnersAndNobodysWhenNoneListens) {
  Listener listener(GetParam());
  ASSERT_NE(listener.addr.port, 0);
  EXPECT_EQ(pelmod::listener_owner(listener.addr), pelmod::own_user());
  // A connection waiting in its queue is no listener.
  pelmo_test::RawClient client(listener.addr);
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(pelmod::listener_owner(listener.addr), pelmod::own_user());
  const SocketAddr at = listener.addr;
  listener.fd = pelmo_core::Fd();
  EXPECT_EQ(pelmod::listener_owner(at), std::nullopt);
}

TEST_P(SocketOwner, AnotherUsersListenerIsThatUsers) {
  if (auto why = pelmo_test::other_user_unavailable()) GTEST_SKIP() << *why;
  const SocketAddr at{pelmo_core::net::parse_socket_addr(GetParam())->ip, pelmo_test::free_port()};
  pelmo_test::ListenerAsUser other(at, pelmo_test::kNobody, pelmo_test::kNogroup);
  ASSERT_TRUE(other.listening());
  EXPECT_EQ(pelmod::listener_owner(at), pelmo_test::kNobody);
}

INSTANTIATE_TEST_SUITE_P(Families, SocketOwner, ::testing::Values("127.0.0.1:0", "[::1]:0"),
                         [](const auto& info) { return std::string(info.index == 0 ? "IPv4" : "IPv6"); });

// A listener on every address of the port is what a connection to loopback reaches.
TEST(ListenerOwner, AListenerOnEveryAddressAnswersForLoopback) {
  for (const char* wildcard : {"0.0.0.0:0", "[::]:0"}) {
    Listener listener(wildcard);
    ASSERT_NE(listener.addr.port, 0) << wildcard;
    EXPECT_EQ(pelmod::listener_owner(SocketAddr{pelmo_core::net::IpAddr::v4(127, 0, 0, 1), listener.addr.port}),
              pelmod::own_user())
        << wildcard;
  }
}

}  // namespace
