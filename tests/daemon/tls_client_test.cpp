#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>

#include "free_port.h"
#include "host/await.h"
#include "io_runner.h"
#include "raw_client.h"
#include "temp_dir.h"
#include "tls/address.h"
#include "tls/client.h"
#include "tls/listen.h"

using namespace pelmod::tls;
namespace asio = boost::asio;
using pelmo_core::net::IpAddr;
using pelmo_core::net::SocketAddr;
using pelmo_test::IoRunner;

namespace {

const ClientTimes kShortConnect{.connect = std::chrono::milliseconds(300)};
const ClientTimes kShortHandshake{.handshake = std::chrono::milliseconds(300)};

const TlsMaterial& material() {
  static pelmo_test::TempDir dir;
  static TlsMaterial m = *load_or_create_certificate(dir.path(), {"127.0.0.1"}, false);
  return m;
}

Fingerprint pin() { return *parse_fingerprint(material().fingerprint); }

Fingerprint wrong_pin() {
  Fingerprint f = pin();
  f[31] ^= 1;
  return f;
}

// Echoes what a client sends until it closes its side, then closes in order.
asio::awaitable<void> echo(std::shared_ptr<TlsConnection> conn) {
  std::array<char, 4096> buf;
  for (;;) {
    auto [ec, n] = co_await conn->stream.async_read_some(asio::buffer(buf), pelmod::kAwait);
    if (ec) break;
    auto [wec, w] = co_await asio::async_write(conn->stream, asio::buffer(buf.data(), n), pelmod::kAwait);
    if (wec) co_return;
  }
  co_await conn->stream.async_shutdown(pelmod::kAwait);
}

asio::awaitable<void> serve_echo(TlsListener* listener) {
  while (auto conn = co_await listener->accept()) {
    asio::co_spawn(co_await asio::this_coro::executor, echo(std::make_shared<TlsConnection>(std::move(*conn))),
                   asio::detached);
  }
}

// A TLS server on 127.0.0.1 that echoes, for as long as the runtime runs.
struct EchoServer {
  explicit EchoServer(IoRunner& io)
      : listener(*io.run(listen(SocketAddr{IpAddr::v4(127, 0, 0, 1), 0}, material()))), stop(io) {
    io.spawn(serve_echo(&listener));
  }
  std::uint16_t port() const { return listener.local_addr().port; }
  TlsListener listener;
  pelmo_test::StopFirst stop;
};

// A plain TCP listener on 127.0.0.1 that treats each accepted connection with
// `serve` on a thread; without `serve` it never accepts at all.
class RawServer {
 public:
  explicit RawServer(std::function<void(int)> serve = {}, int backlog = 16) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    ::listen(fd_, backlog);
    socklen_t len = sizeof sin;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
    port_ = ntohs(sin.sin_port);
    if (serve) {
      thread_ = std::thread([this, serve] {
        for (;;) {
          int c = ::accept(fd_, nullptr, nullptr);
          if (c < 0) return;
          serve(c);
          ::close(c);
        }
      });
    }
  }
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

std::string error_of(IoRunner& io, const std::string& host, std::uint16_t port, std::optional<Fingerprint> p,
                     ClientTimes times = {}) {
  auto r = io.run(connect_pinned(host, port, p, times));
  return r ? std::string("(connected)") : r.error().to_string();
}

asio::awaitable<std::string> exchange(PinnedStream* stream, std::string text) {
  auto w = co_await stream->write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!w) co_return "write: " + w.error().to_string();
  std::string got;
  std::array<std::uint8_t, 1024> buf;
  while (got.size() < text.size()) {
    auto n = co_await stream->read_some(buf);
    if (!n) co_return "read: " + n.error().to_string();
    if (*n == 0) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return got;
}

}  // namespace

TEST(PinnedClient, TrustsTheServerByItsFingerprint) {
  IoRunner io;
  EchoServer server(io);
  std::string lower = material().fingerprint;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return std::tolower(c); });
  auto pinned = parse_fingerprint(lower);
  ASSERT_TRUE(pinned);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto conn = io.run(connect_pinned(host, server.port(), pinned));
    ASSERT_TRUE(conn) << host << ": " << conn.error().to_string();
    EXPECT_EQ(conn->fingerprint, material().fingerprint);
    EXPECT_EQ(io.run(exchange(&conn->stream, "ping")), "ping");
  }
  // Every connection checks the certificate again: nothing is resumed.
  std::string where = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(error_of(io, "127.0.0.1", server.port(), wrong_pin()),
            where + " presented certificate " + material().fingerprint +
                ", not the one trusted for it (certificate verify failed)");
  auto fetched = io.run(fetch_certificate("127.0.0.1", server.port()));
  ASSERT_TRUE(fetched) << fetched.error().to_string();
  EXPECT_EQ(*fetched, material().fingerprint);
}

TEST(PinnedClient, ReachesIpv6LoopbackByAddress) {
  IoRunner io;
  auto l = io.run(listen(SocketAddr{*pelmo_core::net::parse_ip("::1"), 0}, material()));
  if (!l) GTEST_SKIP() << "no IPv6 loopback here: " << l.error().to_string();
  io.spawn(serve_echo(&*l));
  pelmo_test::StopFirst stop(io);
  auto address = parse_https_address("https://[::1]:" + std::to_string(l->local_addr().port) + "/");
  ASSERT_TRUE(address);
  auto conn = io.run(connect_pinned(address->host, address->port, pin()));
  ASSERT_TRUE(conn) << conn.error().to_string();
  EXPECT_EQ(io.run(exchange(&conn->stream, "over v6")), "over v6");
}

TEST(PinnedClient, RefusesHostsThatAreNoNames) {
  IoRunner io;
  const char* hosts[] = {"", "[::1]", "a..b", ".a", "a b", "-a.example", "a-.example", "1.2.3.256", "::1%lo",
                         "a.example:443", "ex\xc3\xa4mple.com"};
  for (const char* host : hosts) {
    EXPECT_EQ(error_of(io, host, 443, std::nullopt), std::string(host) + " is not a valid host name") << host;
  }
}

TEST(PinnedClient, ConnectFailures) {
  IoRunner io;
  std::uint16_t closed = pelmo_test::free_port();
  EXPECT_EQ(error_of(io, "127.0.0.1", closed, pin()),
            "connect to 127.0.0.1:" + std::to_string(closed) + ": Connection refused");

  // A full accept queue makes the kernel drop further connection attempts unanswered.
  RawServer full({}, 0);
  pelmo_test::RawClient first(SocketAddr{IpAddr::v4(127, 0, 0, 1), full.port()});
  ASSERT_TRUE(first.connected());
  EXPECT_EQ(error_of(io, "127.0.0.1", full.port(), pin(), kShortConnect),
            "no answer from 127.0.0.1:" + std::to_string(full.port()) + " within 300 ms");
}

TEST(PinnedClient, HandshakeFailures) {
  IoRunner io;
  RawServer mute;  // connections wait in its accept queue and hear nothing
  RawServer closes([](int fd) {
    char buf[4096];
    ::recv(fd, buf, sizeof buf, 0);  // read what came, so that the close is an orderly end, not a reset
  });
  RawServer http([](int fd) {
    char buf[512];
    ::recv(fd, buf, sizeof buf, 0);
    std::string answer = "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\n\r\n";
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  });
  auto at = [](const RawServer& s) { return "127.0.0.1:" + std::to_string(s.port()); };
  for (std::optional<Fingerprint> p : {std::optional<Fingerprint>(pin()), std::optional<Fingerprint>()}) {
    EXPECT_EQ(error_of(io, "127.0.0.1", mute.port(), p, kShortHandshake), "TLS with " + at(mute) + " timed out");
    EXPECT_EQ(error_of(io, "127.0.0.1", closes.port(), p), "TLS with " + at(closes) + ": tls handshake eof");
    std::string not_tls = error_of(io, "127.0.0.1", http.port(), p);
    EXPECT_TRUE(not_tls.starts_with("TLS with " + at(http) + ": ")) << not_tls;
    EXPECT_EQ(not_tls.find("presented certificate"), std::string::npos) << not_tls;
  }
}

namespace {

bool read_exact(int fd, std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::recv(fd, out, n, 0);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Stands between one client and a TLS server and passes the server's TLS
// records on until `keep` encrypted records have gone through; then it cuts
// both connections. With keep = 2 a TLS 1.3 client has received the server's
// certificate but not the signature that proves the server holds its key.
class CuttingRelay {
 public:
  CuttingRelay(std::uint16_t server_port, int keep)
      : server_port_(server_port), keep_(keep), front_([this](int client) { relay(client); }) {}
  std::uint16_t port() const { return front_.port(); }

 private:
  void relay(int client) {
    pelmo_test::RawClient server(SocketAddr{IpAddr::v4(127, 0, 0, 1), server_port_});
    int up = ::dup(client);
    std::thread to_server([&server, up] {
      std::uint8_t buf[4096];
      for (ssize_t n; (n = ::recv(up, buf, sizeof buf, 0)) > 0;) {
        if (!server.send(std::string(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n)))) break;
      }
    });
    int encrypted = 0;
    std::vector<std::uint8_t> record;
    while (encrypted < keep_) {
      std::uint8_t header[5];
      if (!server_read(server, header, 5)) break;
      std::size_t len = std::size_t{header[3]} << 8 | header[4];
      record.assign(header, header + 5);
      record.resize(5 + len);
      if (!server_read(server, record.data() + 5, len)) break;
      ::send(client, record.data(), record.size(), MSG_NOSIGNAL);
      if (header[0] == 23) ++encrypted;
    }
    ::shutdown(client, SHUT_RDWR);
    server.close();
    to_server.join();
    ::close(up);
  }

  static bool server_read(pelmo_test::RawClient& server, std::uint8_t* out, std::size_t n) {
    return read_exact(server.fd(), out, n);
  }

  std::uint16_t server_port_;
  int keep_;
  RawServer front_;
};

}  // namespace

TEST(PinnedClient, OnlyADifferentCertificateIsCalledUntrusted) {
  IoRunner io;
  EchoServer server(io);
  CuttingRelay relay(server.port(), 2);
  std::string where = "127.0.0.1:" + std::to_string(relay.port());
  // The certificate arrived and is the pinned one; the handshake failed for another reason.
  EXPECT_EQ(error_of(io, "127.0.0.1", relay.port(), pin()), "TLS with " + where + ": tls handshake eof");
  EXPECT_EQ(error_of(io, "127.0.0.1", relay.port(), wrong_pin()),
            where + " presented certificate " + material().fingerprint +
                ", not the one trusted for it (certificate verify failed)");
  EXPECT_EQ(error_of(io, "127.0.0.1", relay.port(), std::nullopt), "TLS with " + where + ": tls handshake eof");
}
