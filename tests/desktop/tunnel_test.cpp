// The local tunnel: its ports, its one slot, and what it carries to a real
// HTTPS daemon with the right pin and refuses with a wrong one; that it
// carries only this user's connections, a bounded number at once, and keeps
// its warnings within bounds.
#include "client/tunnel.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "as_user.h"
#include "daemon_server.h"
#include "desktop_env.h"
#include "http_client.h"
#include "log_capture.h"
#include "state/app_state.h"
#include "raw_client.h"
#include "tls/material.h"
#include "tls/serve_tunnel.h"
#include "tls/tunnel_log.h"
#include "ws_client.h"

namespace pelmo_desktop {
namespace {

using namespace std::chrono_literals;
using pelmo_test::DaemonServer;
using TestRequest = pelmo_test::HttpRequest;

// The parse result is used unchecked, which holds because any 16-bit number after the loopback
// address makes a valid socket address.
pelmo_core::net::SocketAddr local(std::uint16_t port) {
  return *pelmo_core::net::parse_socket_addr(fmt::format("127.0.0.1:{}", port));
}

// Needs a daemon started with the tls option, since its HTTPS listener is dereferenced without a
// check.
std::string https_address(DaemonServer& daemon) { return fmt::format("https://127.0.0.1:{}", daemon.https()->port); }

// Whether anything still accepts on the port (the old tunnel's listener closes
// a moment after it is replaced).
bool accepts(std::uint16_t port) { return pelmo_test::HttpClient::plain(local(port)).connected(); }

// The port follows from the address text, so one address leads to the same preference each time.
// The numbers pin that mapping, and a change to the calculation shows up here.
TEST(Tunnel, PreferredPorts) {
  pelmo_desktop_test::DesktopHome home;
  EXPECT_EQ(preferred_tunnel_port("https://192.168.88.1"), 41800);
  EXPECT_EQ(preferred_tunnel_port("https://10.0.0.5:8443"), 41617);
  EXPECT_EQ(preferred_tunnel_port(""), 41037);
}

TEST(Tunnel, RefusesWhatIsNoHttpsAddressOrNoPin) {
  pelmo_desktop_test::DesktopHome home;
  // Well formed, so the first two calls can fail for their address alone; the third pairs a good
  // address with a bad pin. Comparing with std::unexpected passes only when the call failed with
  // exactly that text.
  const std::string pin(64, 'a');
  EXPECT_EQ(start_tunnel("https://", pin), std::unexpected(std::string("https:// is not an https:// address")));
  EXPECT_EQ(start_tunnel("http://10.0.0.5", pin), std::unexpected(std::string("http://10.0.0.5 is not an https:// address")));
  EXPECT_EQ(start_tunnel("https://10.0.0.5", "AB:CD"), std::unexpected(std::string("the trusted fingerprint is not valid")));
}

TEST(Tunnel, CarriesTheDaemonsPageAndStreamWithTheRightPin) {
  pelmo_desktop_test::DesktopHome home;
  DaemonServer daemon(DaemonServer::Options{.tls = true, .accounts = true});
  const std::string token = pelmo_test::token_for(daemon, "ana", "viewer");
  const std::string address = https_address(daemon);
  // Set up before the tunnel starts, or the line that announces it would be missed.
  pelmo_test::LogCapture log("pelmo_desktop", spdlog::level::info);
  auto port = start_tunnel(address, daemon.state().tls->fingerprint);
  ASSERT_TRUE(port) << port.error();
  EXPECT_EQ(log.messages(spdlog::level::info),
            std::vector<std::string>{fmt::format("tunnel 127.0.0.1:{} -> {}", *port, address)});

  // The page is asked for without a token, the status with one in a header, so both kinds of
  // request are seen to pass through unchanged.
  auto page = pelmo_test::fetch(local(*port), TestRequest{"GET", "/", {}, {}, {}, true});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<html"), std::string::npos);
  auto status = pelmo_test::fetch(local(*port), TestRequest{"GET", "/api/status", {{"Authorization", "Bearer " + token}}, {}, {}, true});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_NE(status->body.find("\"version\""), std::string::npos);

  // A WebSocket outlives a single request and answer: a first message that arrives shows that the
  // tunnel goes on carrying bytes after the upgrade.
  auto ws = pelmo_test::open_stream(local(*port), "/api/stream?token=" + token);
  ASSERT_TRUE(ws);
  auto first = ws->next();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->empty());

  // The same address and pin text keep the tunnel, silently.
  EXPECT_EQ(start_tunnel(address, daemon.state().tls->fingerprint), port);
  EXPECT_EQ(log.messages(spdlog::level::info).size(), 1u);
}

TEST(Tunnel, AWrongPinGetsNoAnswerAndALogLine) {
  pelmo_desktop_test::DesktopHome home;
  DaemonServer daemon(DaemonServer::Options{.tls = true, .accounts = true});
  const std::string address = https_address(daemon);
  pelmo_test::LogCapture tls_log("pelmod::tls");
  // Starting succeeds although the pin is not the daemon's: the certificate is compared when a
  // connection is carried, so the mismatch shows in the fetch and in the log instead.
  auto port = start_tunnel(address, std::string(64, '0'));
  ASSERT_TRUE(port) << port.error();
  auto page = pelmo_test::fetch(local(*port), TestRequest{"GET", "/", {}, {}, {}, true});
  EXPECT_FALSE(page);
  // The client can see its connection close before the warning is written, so the log is waited
  // for rather than read at once.
  ASSERT_TRUE(tls_log.wait_for(spdlog::level::warn, [](const auto& m) { return !m.empty(); }));
  const std::string line = tls_log.messages(spdlog::level::warn)[0];
  EXPECT_TRUE(line.starts_with(fmt::format("tunnel to 127.0.0.1:{}: ", daemon.https()->port))) << line;
  EXPECT_NE(line.find("not the one trusted for it"), std::string::npos) << line;
  // The loop goes on accepting, and each connection tries the server anew.
  EXPECT_FALSE(pelmo_test::fetch(local(*port), TestRequest{"GET", "/", {}, {}, {}, true}));
  EXPECT_TRUE(tls_log.wait_for(spdlog::level::warn, [](const auto& m) { return m.size() >= 2; }));
}

TEST(Tunnel, AnotherPinTextReplacesTheTunnelWhileACarriedConnectionRunsOn) {
  pelmo_desktop_test::DesktopHome home;
  DaemonServer daemon(DaemonServer::Options{.tls = true, .accounts = true});
  const std::string token = pelmo_test::token_for(daemon, "ana", "viewer");
  const std::string address = https_address(daemon);
  // Both spellings stand for the same fingerprint. The slot compares the text and not the value,
  // which is why the change of case alone replaces the tunnel.
  const std::string upper = daemon.state().tls->fingerprint;
  std::string lower = upper;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto first = start_tunnel(address, upper);
  ASSERT_TRUE(first);
  auto ws = pelmo_test::open_stream(local(*first), "/api/stream?token=" + token);
  ASSERT_TRUE(ws);
  // The stream must have delivered something before the switch, so that it is a carried connection
  // and not one still being set up.
  ASSERT_TRUE(ws->next());

  // Created after the first start, so the list below holds the second tunnel's line alone.
  pelmo_test::LogCapture log("pelmo_desktop", spdlog::level::info);
  auto second = start_tunnel(address, lower);
  ASSERT_TRUE(second);
  EXPECT_EQ(log.messages(spdlog::level::info),
            std::vector<std::string>{fmt::format("tunnel 127.0.0.1:{} -> {}", *second, address)});
  // The new listener takes the same preferred port once the old one has
  // closed, else one the system picks; then the old port stops answering.
  if (*second != *first) {
    // The old listener closes a little after the replacement, so its port is polled every 20 ms
    // for at most 10 s.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (accepts(*first) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(accepts(*first));
  }
  // An answer here also shows that the lower-case pin still matches the certificate.
  auto page = pelmo_test::fetch(local(*second), TestRequest{"GET", "/", {}, {}, {}, true});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // The stream carried by the old tunnel goes on.
  EXPECT_FALSE(ws->ended());
}

TEST(Tunnel, AListenerThatCannotBeTakenOverEndsTheTaskWithALogLine) {
  pelmo_desktop_test::DesktopHome home;
  pelmo_test::LogCapture log("pelmo_desktop");
  // A descriptor number past the process's limit, which nothing can have open.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // With a soft limit of 1024 the number is 1040; using it fails with EBADF, whose text is the one
  // expected in the log.
  const int number = static_cast<int>(std::min<rlim_t>(limit.rlim_cur + 16, 1 << 30));
  // The loop is awaited directly, so the test gets past this call only if the loop ends by itself
  // once the listener cannot be used.
  pelmo_desktop_test::run_on_shell([number]() -> boost::asio::awaitable<int> {
    auto task = tunnel_accept_loop(pelmo_core::Fd(number), "h", 443, pelmod::tls::Fingerprint{});
    co_await std::move(task);
    co_return 0;
  }());
  EXPECT_EQ(log.messages(spdlog::level::err), std::vector<std::string>{"local tunnel: Bad file descriptor"});
}

TEST(Tunnel, AcceptsThatKeepFailingAreTriedAgainEvery100MsUntilTheTaskIsStopped) {
  pelmo_desktop_test::DesktopHome home;
  pelmo_test::LogCapture log("pelmod::tls");
  // Not a socket: every accept fails at once.
  pelmo_core::Fd not_a_socket(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  auto& context = shell_runtime().context();
  // A cancellation signal is not thread-safe, so the loop runs on a strand and the stop is emitted
  // on that same strand.
  auto strand = boost::asio::make_strand(context);
  boost::asio::cancellation_signal stop;
  std::promise<void> ended;
  boost::asio::co_spawn(strand, tunnel_accept_loop(std::move(not_a_socket), "h", 443, pelmod::tls::Fingerprint{}),
                        boost::asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { ended.set_value(); }));
  // Tries at 0, 100, 200, 300, 400 and 500 ms make six lines; the bounds of 4 and 7 below leave
  // room for late timers.
  std::this_thread::sleep_for(550ms);
  boost::asio::post(strand, [&] { stop.emit(boost::asio::cancellation_type::terminal); });
  // The completion handler refers to this function's locals, so the end of the loop is awaited
  // before the log is read and they go out of scope.
  EXPECT_EQ(ended.get_future().wait_for(5s), std::future_status::ready);
  const auto lines = log.messages(spdlog::level::warn);
  EXPECT_GE(lines.size(), 4u);
  EXPECT_LE(lines.size(), 7u);
  for (const auto& line : lines) EXPECT_EQ(line, "tunnel accept: Socket operation on non-socket");
}

// The soft limit on open descriptors lowered for a test, and put back after it.
class FewDescriptors {
 public:
  explicit FewDescriptors(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    // A soft limit above the hard one would be rejected, hence the min. The hard limit is left
    // alone because an unprivileged process could not raise it again in the destructor.
    rlimit low{std::min(soft, old_.rlim_max), old_.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &low);
  }
  ~FewDescriptors() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  // A copy would put the old limit back as well, possibly while the first object still needs the
  // low one.
  FewDescriptors(const FewDescriptors&) = delete;
  FewDescriptors& operator=(const FewDescriptors&) = delete;

 private:
  rlimit old_{};
};

TEST(Tunnel, AnotherUsersFloodIsClosedOutAndTheOwnersRequestIsAnswered) {
  // Acting as a second user takes rights that not every machine gives, so the test is skipped with
  // the reason.
  if (auto why = pelmo_test::other_user_unavailable()) GTEST_SKIP() << *why;
  pelmo_desktop_test::DesktopHome home;
  // Held open, the flood's connections would need more descriptors than this.
  FewDescriptors few(1024);
  DaemonServer daemon(DaemonServer::Options{.tls = true, .accounts = true});
  const std::string token = pelmo_test::token_for(daemon, "ana", "viewer");
  pelmo_test::LogCapture log("pelmod::tls");
  auto port = start_tunnel(https_address(daemon), daemon.state().tls->fingerprint);
  ASSERT_TRUE(port) << port.error();
  const auto started = std::chrono::steady_clock::now();
  constexpr int kFlood = 3000;
  pelmo_test::ConnectionsAsUser flood(local(*port), pelmo_test::kNobody, pelmo_test::kNogroup, kFlood);
  // A connect succeeds once the kernel has queued it, before the tunnel decides anything, so the
  // full count does not mean that a connection was served.
  EXPECT_EQ(flood.connected(), kFlood);

  auto status = pelmo_test::fetch(local(*port), TestRequest{"GET", "/api/status", {{"Authorization", "Bearer " + token}}, {}, {}, true});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  // Whole seconds, rounded down: 2.4 s gives 2, and the bound below then allows for the 3 seconds
  // started, with twice the per-second lines to cover the sums.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();

  const auto lines = log.messages(spdlog::level::warn);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "tunnel refused a connection from user 65534: it serves only this user's programs");
  // The allowance of each second started, and a sum before each line after a gap.
  EXPECT_LE(lines.size(), 2 * pelmod::tls::kTunnelLinesPerSecond * static_cast<std::size_t>(seconds + 1)) << seconds;
  // Running out of descriptors would mean that refused connections were kept open instead of being
  // closed at once.
  for (const auto& line : lines) EXPECT_EQ(line.find("Too many open files"), std::string::npos) << line;
}

TEST(Tunnel, ThisUsersConnectionsBeyondTheBoundWaitUntilOneEnds) {
  pelmo_desktop_test::DesktopHome home;
  DaemonServer daemon(DaemonServer::Options{.tls = true, .accounts = true});
  const std::string token = pelmo_test::token_for(daemon, "ana", "viewer");
  auto port = start_tunnel(https_address(daemon), daemon.state().tls->fingerprint);
  ASSERT_TRUE(port) << port.error();
  std::vector<std::unique_ptr<pelmo_test::RawClient>> idle;
  // Fills the bound exactly, with connections that send nothing and so hold their places.
  for (std::size_t i = 0; i < pelmod::tls::kTunnelConnections; ++i) {
    idle.push_back(std::make_unique<pelmo_test::RawClient>(local(*port)));
    ASSERT_TRUE(idle.back()->connected());
  }
  // One of them is carried and answered: the tunnel has taken them in.
  ASSERT_TRUE(idle.back()->send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(idle.back()->read_all().starts_with("HTTP/1.1 "));
  // Its slot is taken again by another idle connection.
  idle.back() = std::make_unique<pelmo_test::RawClient>(local(*port));
  ASSERT_TRUE(idle.back()->connected());
  // Gives the tunnel time to take in the replacement; otherwise the request below could get the
  // free place.
  std::this_thread::sleep_for(500ms);

  // The fetch blocks until it is answered, so it runs on a thread of its own while this one
  // watches it and frees the places.
  auto waiting = std::async(std::launch::async, [&] {
    return pelmo_test::fetch(local(*port), TestRequest{"GET", "/api/status", {{"Authorization", "Bearer " + token}}, {}, {}, true});
  });
  EXPECT_EQ(waiting.wait_for(2s), std::future_status::timeout) << "a connection beyond the bound was carried";
  // Closing the idle connections frees their places, and the request that has been waiting must
  // then be carried without being sent again.
  idle.clear();
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  auto status = waiting.get();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
}

}  // namespace
}  // namespace pelmo_desktop
