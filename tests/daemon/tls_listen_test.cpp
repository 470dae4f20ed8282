#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "command.h"
#include "free_port.h"
#include "host/await.h"
#include "host/descriptors.h"
#include "eventually.h"
#include "host/endpoint.h"
#include "io_runner.h"
#include "log_capture.h"
#include "raw_client.h"
#include "temp_dir.h"
#include "tls/client.h"
#include "tls/accept.h"
#include "tls/listen.h"

using namespace pelmod::tls;
namespace asio = boost::asio;
using pelmo_core::net::IpAddr;
using pelmo_core::net::SocketAddr;
using pelmo_test::eventually;
using pelmo_test::IoRunner;
using pelmo_test::LogCapture;
using pelmo_test::RawClient;
using pelmo_test::run_command;

namespace {

const SocketAddr kLoopback{IpAddr::v4(127, 0, 0, 1), 0};

const TlsMaterial& listen_material() {
  static pelmo_test::TempDir dir;
  static TlsMaterial m = *load_or_create_certificate(dir.path(), {"127.0.0.1"}, false);
  return m;
}

TlsListener start(IoRunner& io, AcceptTimes times = {}) {
  auto l = io.run(listen(kLoopback, listen_material(), times));
  EXPECT_TRUE(l) << l.error().to_string();
  return std::move(*l);
}

// Keeps a connection open until its client closes it.
asio::awaitable<void> hold(std::shared_ptr<TlsConnection> conn) {
  std::array<char, 1024> buf;
  for (;;) {
    auto [ec, n] = co_await conn->stream.async_read_some(asio::buffer(buf), pelmod::kAwait);
    if (ec) co_return;
  }
}

// Serves every connection the listener hands over with hold(), until the listener is gone.
asio::awaitable<void> drain(TlsListener* listener) {
  while (auto conn = co_await listener->accept()) {
    asio::co_spawn(co_await asio::this_coro::executor, hold(std::make_shared<TlsConnection>(std::move(*conn))),
                   asio::detached);
  }
}

std::string port_of(const TlsListener& l) { return std::to_string(l.local_addr().port); }

}  // namespace

TEST(TlsListen, OffersTheConfiguredVersionsSuitesAndGroups) {
  IoRunner io;
  TlsListener listener = start(io);
  io.spawn(drain(&listener));
  pelmo_test::StopFirst stop(io);
  struct Case {
    const char* options;
    const char* negotiated;  // nullptr: refused
  } cases[] = {
      {"-tls1_3", "New, TLSv1.3, Cipher is TLS_AES_256_GCM_SHA384"},
      {"-tls1_3 -ciphersuites TLS_AES_128_GCM_SHA256", "New, TLSv1.3, Cipher is TLS_AES_128_GCM_SHA256"},
      {"-tls1_3 -ciphersuites TLS_CHACHA20_POLY1305_SHA256", "New, TLSv1.3, Cipher is TLS_CHACHA20_POLY1305_SHA256"},
      {"-tls1_3 -ciphersuites TLS_AES_128_CCM_SHA256", nullptr},
      {"-tls1_2", "New, TLSv1.2, Cipher is ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256", "New, TLSv1.2, Cipher is ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305", "New, TLSv1.2, Cipher is ECDHE-ECDSA-CHACHA20-POLY1305"},
      {"-tls1_2 -cipher ECDHE-ECDSA-AES256-SHA384", nullptr},
      {"-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA", nullptr},
      {"-tls1_1 -cipher DEFAULT@SECLEVEL=0", nullptr},
      {"-tls1 -cipher DEFAULT@SECLEVEL=0", nullptr},
      {"-tls1_3 -groups X25519", "Server Temp Key: X25519"},
      {"-tls1_3 -groups P-256", "Server Temp Key: ECDH, prime256v1"},
      {"-tls1_3 -groups P-384", "Server Temp Key: ECDH, secp384r1"},
      {"-tls1_3 -groups P-521", nullptr},
      {"-tls1_3 -groups X448", nullptr},
      {"-tls1_3 -groups ffdhe2048", nullptr},
      {"-alpn h2", "No ALPN negotiated"},
      {"-alpn h2,http/1.1", "No ALPN negotiated"},
  };
  for (const Case& c : cases) {
    auto r = run_command("openssl s_client -connect 127.0.0.1:" + port_of(listener) + " " + c.options);
    if (c.negotiated == nullptr) {
      EXPECT_NE(r.status, 0) << c.options << "\n" << r.output;
      EXPECT_NE(r.output.find("Cipher is (NONE)"), std::string::npos) << c.options << "\n" << r.output;
    } else {
      EXPECT_EQ(r.status, 0) << c.options << "\n" << r.output;
      EXPECT_NE(r.output.find(c.negotiated), std::string::npos) << c.options << "\n" << r.output;
    }
  }
  // TLS 1.1 is refused by the server itself: the client hears a protocol version alert.
  auto old = run_command("openssl s_client -connect 127.0.0.1:" + port_of(listener) + " -tls1_1 -cipher DEFAULT@SECLEVEL=0");
  EXPECT_NE(old.output.find("alert protocol version"), std::string::npos) << old.output;

  // The served certificate is the material's, and no client certificate is asked for.
  auto shown = run_command("openssl s_client -connect 127.0.0.1:" + port_of(listener) + " -showcerts");
  auto certs = read_certificates(shown.output);
  ASSERT_TRUE(certs);
  ASSERT_EQ(certs->size(), 1u);
  EXPECT_EQ(certs->front(), listen_material().certs[0]);
  EXPECT_EQ(shown.output.find("Acceptable client certificate CA names"), std::string::npos) << shown.output;
}

TEST(TlsListen, ServesKeysOfEveryEncoding) {
  pelmo_test::TempDir dir;
  std::filesystem::create_directory(dir / "tls");
  struct Case {
    const char* make;
  } cases[] = {
      {"openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-384 -nodes -keyout key.pem -out cert.pem "
       "-subj /CN=other.example -days 1"},
      {"openssl ecparam -name prime256v1 -genkey -out key.pem && openssl req -x509 -new -key key.pem -out cert.pem "
       "-subj /CN=x -days 1"},
      {"openssl genrsa -traditional -out key.pem 2048 && openssl req -x509 -new -key key.pem -out cert.pem "
       "-subj /CN=x -days 1"},
  };
  for (const Case& c : cases) {
    auto made = run_command("cd '" + (dir / "tls").string() + "' && " + c.make);
    ASSERT_EQ(made.status, 0) << made.output;
    auto want = run_command("openssl x509 -noout -fingerprint -sha256 -in '" + (dir / "tls" / "cert.pem").string() + "'");
    auto m = load_or_create_certificate(dir.path(), {}, false);
    ASSERT_TRUE(m) << m.error().to_string();
    EXPECT_EQ(want.output, "sha256 Fingerprint=" + m->fingerprint + "\n");

    IoRunner io;
    auto l = io.run(listen(kLoopback, *m));
    ASSERT_TRUE(l) << c.make << ": " << l.error().to_string();
    io.spawn(drain(&*l));
    pelmo_test::StopFirst stop(io);
    auto seen = io.run(fetch_certificate("127.0.0.1", l->local_addr().port));
    ASSERT_TRUE(seen) << seen.error().to_string();
    EXPECT_EQ(*seen, m->fingerprint);
  }
}

TEST(TlsListen, RefusedMaterialAndBindFailures) {
  IoRunner io;
  TlsListener held = start(io);

  auto in_use = io.run(listen(held.local_addr(), listen_material()));
  ASSERT_FALSE(in_use);
  EXPECT_EQ(in_use.error().to_string(), "bind " + to_string(held.local_addr()) + ": Address already in use");

  auto foreign = io.run(listen(SocketAddr{IpAddr::v4(192, 0, 2, 1), 0}, listen_material()));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().to_string(), "bind 192.0.2.1:0: Cannot assign requested address");

  // A refused certificate or key leaves the port unbound.
  TlsMaterial other = listen_material();
  pelmo_test::TempDir dir;
  other.key = load_or_create_certificate(dir.path(), {"x"}, false)->key;
  TlsMaterial garbage = listen_material();
  garbage.key.der.assign(10, 0x30);
  TlsMaterial bad_cert = listen_material();
  bad_cert.certs[0].resize(bad_cert.certs[0].size() / 2);
  for (const TlsMaterial* m : {&other, &garbage, &bad_cert}) {
    SocketAddr at{IpAddr::v4(127, 0, 0, 1), pelmo_test::free_port()};
    auto refused = io.run(listen(at, *m));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "TLS certificate");
    ASSERT_NE(refused.error().cause(), nullptr);
    auto bound = io.run(listen(at, listen_material()));
    EXPECT_TRUE(bound) << refused.error().to_string();
  }
}

TEST(TlsListen, ASilentClientIsDroppedAfterTheLimit) {
  LogCapture log("pelmod::tls");
  IoRunner io;
  TlsListener listener = start(io, {.handshake_limit = std::chrono::milliseconds(200)});
  RawClient silent(listener.local_addr());
  ASSERT_TRUE(silent.connected());
  EXPECT_EQ(silent.read_all(), "");  // closed without any TLS alert or HTTP answer
  std::string line = "TLS handshake from " + to_string(silent.local()) + " timed out";
  EXPECT_TRUE(log.wait_for(spdlog::level::debug, [&](auto& lines) {
    return std::count(lines.begin(), lines.end(), line) == 1;
  }));
}

TEST(TlsListen, ASilentClientHoldsUpNoOne) {
  IoRunner io;
  TlsListener listener = start(io, {.handshake_limit = std::chrono::hours(1)});
  RawClient silent(listener.local_addr());
  ASSERT_TRUE(silent.connected());

  auto client = io.run(connect_pinned("127.0.0.1", listener.local_addr().port, parse_fingerprint(listen_material().fingerprint)));
  ASSERT_TRUE(client) << client.error().to_string();
  auto conn = io.run(listener.accept());
  ASSERT_TRUE(conn);
  // The peer is the TCP client's address.
  auto& socket = conn->stream.next_layer();
  EXPECT_EQ(conn->peer.port, socket.remote_endpoint().port());
  EXPECT_EQ(conn->peer.ip, IpAddr::v4(127, 0, 0, 1));
  EXPECT_NE(conn->peer, silent.local());
}

TEST(TlsListen, SilentClientsBeyondTheSlotsHoldUpNoOne) {
  IoRunner io;
  TlsListener listener = start(io, {.handshake_limit = std::chrono::hours(1), .handshake_slots = 2});
  constexpr std::size_t kSilent = 40;
  const std::size_t before = pelmod::free_descriptors();
  std::vector<std::unique_ptr<RawClient>> silent;
  for (std::size_t i = 0; i < kSilent; ++i) {
    silent.push_back(std::make_unique<RawClient>(listener.local_addr()));
    ASSERT_TRUE(silent.back()->connected());
  }
  // Twenty times the slots wait, and the server holds not one descriptor for them.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(before - pelmod::free_descriptors(), kSilent);

  auto client = io.run(connect_pinned("127.0.0.1", listener.local_addr().port, parse_fingerprint(listen_material().fingerprint)));
  ASSERT_TRUE(client) << client.error().to_string();
  auto conn = io.run(listener.accept());
  ASSERT_TRUE(conn);
}

// Connects, waits `pause` without a byte, then runs a client handshake; true when it succeeds.
asio::awaitable<bool> speaks_late(SocketAddr to, std::chrono::milliseconds pause) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  auto [connect_ec] = co_await socket.async_connect(pelmod::to_endpoint(to), pelmod::kAwait);
  if (connect_ec) co_return false;
  asio::steady_timer wait(executor, pause);
  co_await wait.async_wait(pelmod::kAwait);
  asio::ssl::context context(asio::ssl::context::tls_client);
  asio::ssl::stream<asio::ip::tcp::socket> tls(std::move(socket), context);
  auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, pelmod::kAwait);
  co_return !ec;
}

TEST(TlsListen, AClientThatWaitsBeforeItsHelloIsServed) {
  IoRunner io;
  TlsListener listener = start(io, {.handshake_limit = std::chrono::seconds(5)});
  io.spawn(drain(&listener));
  pelmo_test::StopFirst stop(io);
  // Past the kernel's first retransmission of its answer to the client, which it ignores.
  EXPECT_TRUE(io.run(speaks_late(listener.local_addr(), std::chrono::milliseconds(1300))));
}

// The kernel's deferral hands a connection over with the client's hello in
// it. On threads that lag, the reactor then finds the bytes and the grace's end
// in one pass, and the two complete in either order: bytes that are there are
// never taken for silence, even with no grace at all.
TEST(TlsListen, AHelloThatCameWithTheConnectionIsServedWhateverTheGrace) {
  IoRunner io;
  auto config = server_config(listen_material());
  ASSERT_TRUE(config) << config.error().to_string();
  auto queue = std::make_shared<HandoffQueue>();
  asio::ip::tcp::acceptor acceptor(io.context(), pelmod::to_endpoint(kLoopback));
  const std::uint16_t port = acceptor.local_endpoint().port();
  const auto pin = parse_fingerprint(listen_material().fingerprint);
  IoRunner clients;
  for (int i = 0; i < 40; ++i) {
    auto client = std::async(std::launch::async, [&] {
      auto conn = clients.run(connect_pinned("127.0.0.1", port, pin));
      return conn ? std::string() : conn.error().to_string();
    });
    asio::ip::tcp::socket stream = acceptor.accept();
    ASSERT_TRUE(eventually([&] { return stream.available() > 0; }));
    const SocketAddr peer = *pelmod::from_endpoint(stream.remote_endpoint());
    asio::co_spawn(asio::make_strand(io.executor()),
                   handshake_task(std::move(stream), peer, *config, queue, std::chrono::seconds(10),
                                  std::chrono::milliseconds(0)),
                   asio::detached);
    ASSERT_EQ(client.get(), "") << "client " << i;
    auto served = io.run(queue->receive());
    ASSERT_TRUE(served) << "client " << i;
    EXPECT_EQ(served->peer, peer);
  }
}

// The process's open sockets. Other descriptors (a file a library reads
// once, say) come and go and are not what a handshake slot holds.
long open_sockets() {
  long count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.native().starts_with("socket:")) ++count;
  }
  return count;
}

TEST(TlsListen, PendingHandshakesAreBoundedAndTheRestWaitInTheBacklog) {
  LogCapture log("pelmod::tls");
  IoRunner io;
  // Long enough that a handshake leaves its slot only when its client goes.
  TlsListener listener = start(io, {.handshake_limit = std::chrono::seconds(60), .handshake_slots = 3});
  io.spawn(drain(&listener));
  pelmo_test::StopFirst stop(io);
  constexpr long kSlots = 3;
  constexpr std::size_t kWaiting = 9;
  const long before = open_sockets();
  // Each starts a hello and says no more, so the kernel hands it over at once.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (std::size_t i = 0; i < kWaiting; ++i) {
    clients.push_back(std::make_unique<RawClient>(listener.local_addr()));
    ASSERT_TRUE(clients.back()->connected());
    ASSERT_TRUE(clients.back()->send("\x16"));
  }
  long open_clients = static_cast<long>(kWaiting);
  long most = 0;
  // The server's own connections: never more than the slots, whatever waits.
  auto server_holds = [&] {
    long held = open_sockets() - before - open_clients;
    most = std::max(most, held);
    return held;
  };
  auto ended = [&] {
    auto lines = log.messages(spdlog::level::debug);
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("TLS handshake from "); }));
  };
  // The kernel queues them in order; each that leaves frees its slot for the
  // next one in the backlog.
  for (std::size_t gone = 0; gone < kWaiting; ++gone) {
    long expected = std::min(kSlots, static_cast<long>(kWaiting - gone));
    EXPECT_TRUE(eventually([&] { return server_holds() == expected && ended() == gone; }))
        << gone << " gone: the server holds " << server_holds() << ", " << ended() << " handshakes ended";
    clients[gone]->close();
    --open_clients;
  }
  EXPECT_TRUE(eventually([&] { return server_holds() == 0 && ended() == kWaiting; }));
  EXPECT_EQ(most, kSlots);
  // A real client is served once slots are free.
  auto client = io.run(connect_pinned("127.0.0.1", listener.local_addr().port, parse_fingerprint(listen_material().fingerprint)));
  EXPECT_TRUE(client) << client.error().to_string();
}

TEST(TlsListen, NoSessionIsResumable) {
  IoRunner io;
  TlsListener listener = start(io);
  io.spawn(drain(&listener));
  pelmo_test::StopFirst stop(io);
  // A TLS 1.2 ticket would be sealed with a key that outlives the connection; TLS 1.3 sends none either.
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    auto r = run_command("openssl s_client -connect 127.0.0.1:" + port_of(listener) + " " + version);
    EXPECT_EQ(r.status, 0) << version << "\n" << r.output;
    EXPECT_EQ(r.output.find("TLS session ticket"), std::string::npos) << version << "\n" << r.output;
    EXPECT_EQ(r.output.find("New Session Ticket"), std::string::npos) << version << "\n" << r.output;
  }
}

TEST(TlsListen, FailedHandshakesAreLoggedAndClosed) {
  LogCapture log("pelmod::tls");
  IoRunner io;
  TlsListener listener = start(io);
  io.spawn(drain(&listener));
  pelmo_test::StopFirst stop(io);

  RawClient http(listener.local_addr());
  http.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string answer = http.read_all();
  EXPECT_FALSE(answer.starts_with("HTTP")) << answer;

  RawClient quits(listener.local_addr());
  quits.close();
  std::string http_line = "TLS handshake from " + to_string(http.local()) + ": http request";
  EXPECT_TRUE(log.wait_for(spdlog::level::debug, [&](auto& lines) {
    return std::count(lines.begin(), lines.end(), http_line) == 1 &&
           std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
             return l.ends_with(": tls handshake eof");
           }) == 1;
  })) << fmt::format("{}", fmt::join(log.messages(spdlog::level::debug), "\n"));
}

namespace {

// Connections for the queue's own tests: real TLS state over sockets that are never connected.
struct QueueFixture {
  IoRunner io;
  std::shared_ptr<asio::ssl::context> config = *server_config(listen_material());
  std::shared_ptr<HandoffQueue> queue = std::make_shared<HandoffQueue>();

  std::shared_ptr<TlsConnection> conn(std::uint16_t port) {
    return std::make_shared<TlsConnection>(TlsConnection{TlsStream(asio::ip::tcp::socket(io.executor()), *config),
                                                         SocketAddr{IpAddr::v4(127, 0, 0, 1), port}});
  }
};

void record(std::mutex* mutex, std::vector<std::pair<std::uint16_t, bool>>* sent, std::uint16_t port, bool ok) {
  std::lock_guard lock(*mutex);
  sent->emplace_back(port, ok);
}

asio::awaitable<void> send_and_record(std::shared_ptr<HandoffQueue> queue, std::shared_ptr<TlsConnection> conn,
                                      std::mutex* mutex, std::vector<std::pair<std::uint16_t, bool>>* sent) {
  std::uint16_t port = conn->peer.port;
  bool ok = co_await queue->send(std::move(*conn));
  record(mutex, sent, port, ok);
}

asio::awaitable<std::uint16_t> receive_port(std::shared_ptr<HandoffQueue> queue) {
  auto conn = co_await queue->receive();
  co_return conn ? conn->peer.port : 0;
}

}  // namespace

TEST(HandoffQueue, SixtyFourWaitAndTheNextSenderWaitsForRoom) {
  QueueFixture f;
  std::mutex mutex;
  std::vector<std::pair<std::uint16_t, bool>> sent;
  pelmo_test::StopFirst stop(f.io);
  for (std::uint16_t port = 1; port <= 65; ++port) {
    f.io.spawn(send_and_record(f.queue, f.conn(port), &mutex, &sent));
    // One at a time, so that the queue's order is the ports' order.
    ASSERT_TRUE(eventually([&] { return f.queue->queued() + f.queue->waiting_senders() == port; }));
  }
  ASSERT_TRUE(eventually([&] { return f.queue->waiting_senders() == 1; }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(sent.size(), 64u);
  }
  EXPECT_EQ(f.io.run(receive_port(f.queue)), 1);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return sent.size() == 65;
  }));
  EXPECT_EQ(sent.back(), (std::pair<std::uint16_t, bool>{65, true}));
  EXPECT_EQ(f.queue->queued(), 64u);
  EXPECT_EQ(f.queue->waiting_senders(), 0u);
  for (std::uint16_t port = 2; port <= 65; ++port) EXPECT_EQ(f.io.run(receive_port(f.queue)), port);
  EXPECT_EQ(f.queue->queued(), 0u);
}

TEST(HandoffQueue, AWaitingReceiverGetsTheNextConnection) {
  QueueFixture f;
  std::promise<std::uint16_t> got;
  auto future = got.get_future();
  asio::co_spawn(f.io.context(), receive_port(f.queue), [&](std::exception_ptr, std::uint16_t port) {
    got.set_value(port);
  });
  std::mutex mutex;
  std::vector<std::pair<std::uint16_t, bool>> sent;
  pelmo_test::StopFirst stop(f.io);
  f.io.spawn(send_and_record(f.queue, f.conn(7), &mutex, &sent));
  EXPECT_EQ(future.get(), 7);
  EXPECT_EQ(f.queue->queued(), 0u);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return sent.size() == 1;
  }));
}

namespace {

// Which of a receive and a short timer finished first.
asio::awaitable<std::size_t> raced(std::shared_ptr<HandoffQueue> queue) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
  auto r = co_await (queue->receive() || timer.async_wait(pelmod::kAwait));
  co_return r.index();
}

}  // namespace

TEST(HandoffQueue, ACancelledReceiveTakesNothing) {
  QueueFixture f;
  EXPECT_EQ(f.io.run(raced(f.queue)), 1u);
  std::mutex mutex;
  std::vector<std::pair<std::uint16_t, bool>> sent;
  pelmo_test::StopFirst stop(f.io);
  f.io.spawn(send_and_record(f.queue, f.conn(9), &mutex, &sent));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return sent.size() == 1;
  }));
  EXPECT_EQ(f.queue->queued(), 1u);
  EXPECT_EQ(f.io.run(receive_port(f.queue)), 9);
}

TEST(HandoffQueue, ClosingDropsQueuedAndWaitingConnections) {
  QueueFixture f;
  f.queue = std::make_shared<HandoffQueue>(2);
  std::mutex mutex;
  std::vector<std::pair<std::uint16_t, bool>> sent;
  pelmo_test::StopFirst stop(f.io);
  for (std::uint16_t port = 1; port <= 3; ++port) {
    f.io.spawn(send_and_record(f.queue, f.conn(port), &mutex, &sent));
    ASSERT_TRUE(eventually([&] { return f.queue->queued() + f.queue->waiting_senders() == port; }));
  }
  f.queue->close();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return sent.size() == 3;
  }));
  EXPECT_EQ(sent.back(), (std::pair<std::uint16_t, bool>{3, false}));
  EXPECT_EQ(f.queue->queued(), 0u);
  f.io.spawn(send_and_record(f.queue, f.conn(4), &mutex, &sent));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return sent.size() == 4;
  }));
  EXPECT_EQ(sent.back(), (std::pair<std::uint16_t, bool>{4, false}));
  EXPECT_EQ(f.io.run(receive_port(f.queue)), 0);
}

TEST(TlsListen, WithoutItsServeLoopHandshakesRunAndConnectionsClose) {
  LogCapture log("pelmod::tls");
  IoRunner io;
  std::optional<TlsListener> listener = start(io);
  std::uint16_t port = listener->local_addr().port;
  listener.reset();
  for (int i = 0; i < 3; ++i) {
    auto client = io.run(connect_pinned("127.0.0.1", port, parse_fingerprint(listen_material().fingerprint)));
    ASSERT_TRUE(client) << client.error().to_string();
    std::array<std::uint8_t, 16> buf;
    auto read = io.run(client->stream.read_some(buf));
    EXPECT_FALSE(read && *read > 0);  // closed by the server, nothing served
  }
  EXPECT_TRUE(log.messages(spdlog::level::debug).empty());
  EXPECT_TRUE(log.messages(spdlog::level::warn).empty());
}

namespace {

// The highest descriptor number the process has open.
rlim_t highest_open_descriptor() {
  rlim_t highest = 2;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max<rlim_t>(highest, std::stoul(entry.path().filename().string()));
  }
  return highest;
}

}  // namespace

TEST(TlsListen, AFailedAcceptIsLoggedAndRetried) {
  LogCapture log("pelmod::tls");
  IoRunner io;
  TlsListener listener = start(io, {.handshake_limit = std::chrono::milliseconds(100),
                                    .retry_pause = std::chrono::milliseconds(20)});
  // UBSan probes memory through a pipe the first time it checks a dynamic
  // type, which fails while no descriptor is free and reads as a bad object.
  // A timer that fires has taken the runtime's threads through their poll,
  // so those checks are behind us before the descriptors run out.
  io.run([]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }());
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // A limit a little above the descriptors the process holds, which after
  // other tests in the same process may be many.
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, highest_open_descriptor() + 1 + 32);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Use up every descriptor, then let a client wait in the kernel's accept queue.
  std::optional<RawClient> client;
  std::vector<int> spare;
  for (int fd; (fd = ::dup(2)) >= 0;) spare.push_back(fd);
  if (spare.empty()) ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_FALSE(spare.empty()) << "no descriptor was free below the limit";
  ::close(spare.back());
  spare.pop_back();
  client.emplace(listener.local_addr());
  ASSERT_TRUE(client->connected());
  const std::string failure = "TLS accept on " + to_string(listener.local_addr()) + ": Too many open files";
  bool retried = log.wait_for(spdlog::level::warn, [&](auto& lines) {
    return lines.size() >= 2 && std::all_of(lines.begin(), lines.end(), [&](auto& l) { return l == failure; });
  });
  for (int fd : spare) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_TRUE(retried) << fmt::format("{}", fmt::join(log.messages(spdlog::level::warn), "\n"));
  // Accepting goes on once descriptors are free again.
  std::string line = "TLS handshake from " + to_string(client->local()) + " timed out";
  EXPECT_TRUE(log.wait_for(spdlog::level::debug, [&](auto& lines) {
    return std::count(lines.begin(), lines.end(), line) == 1;
  }));
}

namespace {

// Marks `freed` when the last copy goes away.
std::shared_ptr<void> guard(std::shared_ptr<std::atomic<bool>> freed) {
  return std::shared_ptr<void>(nullptr, [freed](void*) { *freed = true; });
}

// Owns the listener, as the serve loop does, and waits in it.
asio::awaitable<void> own_and_accept(TlsListener listener, [[maybe_unused]] std::shared_ptr<void> held) {
  co_await listener.accept();
}

// Owns the queue, as a handshake task does, and waits to queue its second connection.
asio::awaitable<void> own_and_send_two(std::shared_ptr<HandoffQueue> queue, std::shared_ptr<TlsConnection> a,
                                       std::shared_ptr<TlsConnection> b, [[maybe_unused]] std::shared_ptr<void> held) {
  co_await queue->send(std::move(*a));
  co_await queue->send(std::move(*b));
}

}  // namespace

TEST(HandoffQueue, ARuntimeEndingWhileOperationsWaitFreesThem) {
  auto receiver_freed = std::make_shared<std::atomic<bool>>(false);
  auto sender_freed = std::make_shared<std::atomic<bool>>(false);
  {
    QueueFixture f;
    f.io.spawn(own_and_accept(start(f.io), guard(receiver_freed)));
    auto queue = std::make_shared<HandoffQueue>(1);
    f.io.spawn(own_and_send_two(queue, f.conn(1), f.conn(2), guard(sender_freed)));
    ASSERT_TRUE(eventually([&] { return queue->waiting_senders() == 1; }));
    queue.reset();
    EXPECT_FALSE(*receiver_freed);
    EXPECT_FALSE(*sender_freed);
  }
  EXPECT_TRUE(*receiver_freed);
  EXPECT_TRUE(*sender_freed);
}
