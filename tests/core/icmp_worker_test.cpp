// The ICMP echo probes, the worker on its own thread and the inline probe on
// the caller's, against real hosts: loopback addresses, and hosts in network
// namespaces made by the test that answer, stay silent, are unreachable or lie
// behind a routing loop.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "icmp/inline_probe.h"
#include "icmp/probe.h"
#include "icmp/wire.h"
#include "io/poller.h"
#include "io/waker.h"
#include "base/ip.h"
#include "icmp_rights.h"
#include "netns.h"
#include "temp_dir.h"

using namespace pelmo_core;
using namespace std::chrono_literals;
using icmp::Family;
using icmp::IcmpReply;
using icmp::ProbeOutcome;
using pelmo_test::Netns;

namespace {

net::IpAddr worker_ip(const char* text) { return *net::parse_ip(text); }

// The two kinds of probe: a worker thread that wakes its caller, and a probe
// that its caller's thread drives and watches itself.
enum class Kind { Thread, Inline };

const char* name_of(Kind kind) { return kind == Kind::Thread ? "worker thread" : "inline probe"; }

constexpr Kind kKinds[] = {Kind::Thread, Kind::Inline};

// A probe with its engine-side wake-up.
struct Worker {
  std::shared_ptr<const io::Waker> wake;
  std::unique_ptr<icmp::IcmpProbe> probe;

  static Result<Worker> start(Family family, Kind kind = Kind::Thread) {
    auto waker = io::Waker::create();
    if (!waker) return fail(waker.error());
    auto wake = std::make_shared<const io::Waker>(std::move(*waker));
    auto probe = kind == Kind::Thread ? icmp::spawn_worker(family, wake) : icmp::open_inline_probe(family);
    if (!probe) return fail(probe.error());
    return Worker{wake, std::move(*probe)};
  }

  void send(const net::IpAddr& target, std::uint16_t seq, std::uint32_t timeout_ms = 2000) {
    ASSERT_TRUE(probe->send_echo(target, seq, 64, timeout_ms));
  }

  // Replies until `count` have come or `limit` has passed, as the engine
  // takes them: wait for the wake-up or the probe's own readiness, reset the
  // wake-up, drain.
  std::vector<IcmpReply> collect(std::size_t count, std::chrono::milliseconds limit = 5000ms) {
    std::vector<IcmpReply> out;
    auto poller = io::Poller::create();
    EXPECT_TRUE(poller && poller->watch_readable(wake->fd(), 0));
    EXPECT_TRUE(poller && probe->register_with(*poller, 1));
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.size() < count) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= 0ms) break;
      (void)poller->wait(std::min<std::chrono::nanoseconds>(left, 100ms));
      wake->reset();
      probe->drain_replies(out);
    }
    return out;
  }

  // Every echo ends with a reply, at the latest at its time-out; the limit
  // only ends a wait for a probe that is broken, far beyond a slow machine.
  IcmpReply one(const net::IpAddr& target, std::uint16_t seq, std::uint32_t timeout_ms = 2000) {
    send(target, seq, timeout_ms);
    auto replies = collect(1, std::chrono::milliseconds(timeout_ms) + 30000ms);
    EXPECT_EQ(replies.size(), 1U);
    return replies.empty() ? IcmpReply{} : replies.front();
  }
};

#define START_WORKER(var, family, ...)                                   \
  auto var##_started = Worker::start(family, ##__VA_ARGS__);             \
  if (!var##_started) GTEST_SKIP() << var##_started.error().to_string(); \
  Worker& var = *var##_started

TEST(IcmpWorker, LoopbackAnswersWithItsOwnAddress) {
  for (Kind kind : kKinds) {
    for (auto [family, target] : {std::pair{Family::V4, worker_ip("127.0.0.1")}, std::pair{Family::V6, worker_ip("::1")}}) {
      START_WORKER(worker, family, kind);
      EXPECT_NE(worker.probe->identifier(), 0);
      IcmpReply reply = worker.one(target, 4242);
      EXPECT_EQ(reply.outcome, ProbeOutcome::Ok) << net::to_string(target) << " " << name_of(kind);
      EXPECT_EQ(reply.seq, 4242);
      EXPECT_EQ(reply.from, target);
      ASSERT_TRUE(reply.rtt);
      EXPECT_GT(reply.rtt->count(), 0) << "the round trip keeps sub-millisecond precision";
    }
  }
}

TEST(IcmpWorker, ARoundTripIsMeasuredWhenTheReplyArrivedNotWhenItIsRead) {
  for (Kind kind : kKinds) {
    START_WORKER(worker, Family::V4, kind);
    auto poller = io::Poller::create();
    ASSERT_TRUE(poller && poller->watch_readable(worker.wake->fd(), 0));
    ASSERT_TRUE(worker.probe->register_with(*poller, 1));
    auto before_send = std::chrono::steady_clock::now();
    worker.send(worker_ip("127.0.0.1"), 7);
    worker.probe->send_queued();
    // The reply is in (the worker has woken us, or the socket is readable)
    // but has not been read; it is read well after that.
    auto ready = poller->wait(5s);
    ASSERT_TRUE(ready && !ready->empty()) << name_of(kind);
    auto in_at = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(300ms);
    auto replies = worker.collect(1);
    ASSERT_EQ(replies.size(), 1U) << name_of(kind);
    ASSERT_TRUE(replies[0].rtt);
    EXPECT_LE(*replies[0].rtt, in_at - before_send) << name_of(kind);
  }
}

TEST(IcmpWorker, ManyRequestsBetweenTwoWakeUpsAreAllAnswered) {
  for (Kind kind : kKinds) {
    START_WORKER(worker, Family::V4, kind);
    std::map<std::uint16_t, net::IpAddr> sent;
    for (std::uint16_t seq = 1; seq <= 300; ++seq) {
      auto target = net::IpAddr::v4(127, static_cast<std::uint8_t>(seq % 3), static_cast<std::uint8_t>(seq / 7),
                                    static_cast<std::uint8_t>(1 + seq % 250));
      sent[seq] = target;
      worker.send(target, seq);
    }
    auto replies = worker.collect(sent.size());
    ASSERT_EQ(replies.size(), sent.size());
    std::set<std::uint16_t> seen;
    for (const IcmpReply& reply : replies) {
      EXPECT_EQ(reply.outcome, ProbeOutcome::Ok);
      EXPECT_EQ(reply.from, sent[reply.seq]) << "seq " << reply.seq;
      EXPECT_TRUE(seen.insert(reply.seq).second) << "one reply per echo";
    }
    std::vector<IcmpReply> more;
    worker.probe->drain_replies(more);
    EXPECT_TRUE(more.empty()) << "draining an empty queue adds nothing";
  }
}

TEST(IcmpWorker, TheInlineProbeSendsHeldEchoesWhenAskedOrWhenABatchIsFull) {
  // In a namespace of its own, the socket sees no one else's replies: its
  // readiness tells when an echo of this probe was answered.
  if (auto why = pelmo_test::netns_unavailable()) GTEST_SKIP() << *why;
  Netns ns;
  Netns::Inside inside(ns);
  START_WORKER(worker, Family::V4, Kind::Inline);
  auto poller = io::Poller::create();
  ASSERT_TRUE(poller && worker.probe->register_with(*poller, 1));
  auto answered_within = [&](std::chrono::milliseconds limit) {
    auto ready = poller->wait(limit);
    return ready && !ready->empty();
  };
  // One echo is held back: no reply comes until it is sent.
  worker.send(worker_ip("127.0.0.1"), 1);
  EXPECT_FALSE(answered_within(200ms));
  worker.probe->send_queued();
  EXPECT_TRUE(answered_within(5000ms));
  std::vector<IcmpReply> replies;
  worker.probe->drain_replies(replies);
  ASSERT_EQ(replies.size(), 1U);
  EXPECT_EQ(replies[0].outcome, ProbeOutcome::Ok);

  // Echoes held back leave together once there are a batch of them, with no
  // call after the last.
  std::size_t sent = 0;
  bool answered = false;
  while (!answered && sent < 200) {
    worker.send(worker_ip("127.0.0.1"), static_cast<std::uint16_t>(100 + sent));
    ++sent;
    answered = answered_within(20ms);
  }
  EXPECT_TRUE(answered);
  EXPECT_GT(sent, 1U) << "the first echoes were held back";
  EXPECT_EQ(worker.collect(sent).size(), sent) << "every held echo is answered";
}

TEST(IcmpWorker, TwoWorkersOfOneFamilyUseDifferentIdentifiers) {
  START_WORKER(first, Family::V4, Kind::Thread);
  START_WORKER(second, Family::V4, Kind::Inline);
  EXPECT_NE(first.probe->identifier(), second.probe->identifier());
  first.send(worker_ip("127.0.0.1"), 5);
  second.send(worker_ip("127.0.0.1"), 5);
  EXPECT_EQ(first.collect(1).size(), 1U);
  EXPECT_EQ(second.collect(1).size(), 1U);
  std::this_thread::sleep_for(50ms);
  std::vector<IcmpReply> extra;
  first.probe->drain_replies(extra);
  second.probe->drain_replies(extra);
  EXPECT_TRUE(extra.empty()) << "neither takes the other's reply";
}

// A worker that can open neither socket kind says what is missing.
TEST(IcmpWorker, ExplainsMissingPermission) {
  if (!pelmo_test::is_root()) GTEST_SKIP() << "needs root to drop and restore cap_net_raw";
  std::ifstream range_file("/proc/sys/net/ipv4/ping_group_range");
  long low = 0;
  long high = 0;
  range_file >> low >> high;
  if (low <= static_cast<long>(getegid()) && static_cast<long>(getegid()) <= high) {
    GTEST_SKIP() << "ping sockets are open to this group here";
  }
  // Capabilities belong to the thread: drop cap_net_raw here only, then take it back.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[2]{};
  ASSERT_EQ(syscall(SYS_capget, &header, caps), 0);
  __user_cap_data_struct dropped[2] = {caps[0], caps[1]};
  dropped[0].effective &= ~(1U << CAP_NET_RAW);
  ASSERT_EQ(syscall(SYS_capset, &header, dropped), 0);
  auto worker = Worker::start(Family::V4);
  ASSERT_EQ(syscall(SYS_capset, &header, caps), 0);
  ASSERT_FALSE(worker);
  std::string why = worker.error().to_string();
  // The line names the range the system holds, not "(unreadable)".
  std::string range = "net.ipv4.ping_group_range (" + std::to_string(low) + " " + std::to_string(high) + ")";
  EXPECT_NE(why.find(range), std::string::npos) << why;
  EXPECT_NE(why.find("cap_net_raw"), std::string::npos) << why;
}

// Three namespaces: the prober C, a router F that also hosts the targets, and
// a router G behind F.
//   C c0 10.77.0.1 fd77::1 --- f0 10.77.0.2/.3 fd77::2/::3 F f1 10.76.0.1 fd76::1 --- g0 10.76.0.2 fd76::2 G
// 10.77.0.3 and fd77::3 drop echo requests. 10.78/24 and fd78::/64 are
// unreachable at F; 10.79/24 and fd79::/64 loop between F and G; 10.80/24
// and fd80::/64 are unreachable at C itself. The second addresses of F are
// not used as sources, so F reports from 10.77.0.2 and fd77::2.
class IcmpNamespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = pelmo_test::netns_unavailable().or_else(pelmo_test::raw_icmp_unavailable)) GTEST_SKIP() << *why;
    c_ = std::make_unique<Netns>();
    f_ = std::make_unique<Netns>();
    g_ = std::make_unique<Netns>();
    must(pelmo_test::connect(*c_, "c0", *f_, "f0", kC0, kF0));
    must(pelmo_test::connect(*f_, "f1", *g_, "g0", kF1, kG0));
    const char* routers =
        "sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1 net.ipv4.icmp_ratelimit=0 "
        "net.ipv6.icmp.ratelimit=0 net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0";
    must(c_->run("ip addr add 10.77.0.1/24 dev c0 && ip addr add fd77::1/64 dev c0 nodad"
                 " && ip route add 10.78.0.0/24 via 10.77.0.2 && ip route add 10.79.0.0/24 via 10.77.0.2"
                 " && ip route add fd78::/64 via fd77::2 && ip route add fd79::/64 via fd77::2"
                 " && ip route add unreachable 10.80.0.0/24 && ip route add unreachable fd80::/64" +
                 neighbours("c0", kF0, {"10.77.0.2", "10.77.0.3", "fd77::2", "fd77::3"})));
    must(f_->run(std::string(routers) +
                 " && ip addr add 10.77.0.2/24 dev f0 && ip addr add 10.77.0.3/24 dev f0"
                 " && ip addr add fd77::2/64 dev f0 nodad && ip addr add fd77::3/64 dev f0 nodad preferred_lft 0"
                 " && ip addr add 10.76.0.1/24 dev f1 && ip addr add fd76::1/64 dev f1 nodad"
                 " && ip route add unreachable 10.78.0.0/24 && ip route add unreachable fd78::/64"
                 " && ip route add 10.79.0.0/24 via 10.76.0.2 && ip route add fd79::/64 via fd76::2"
                 " && nft add table inet t"
                 " && nft add chain inet t in \"{ type filter hook input priority 0 ; }\""
                 " && nft add rule inet t in ip daddr 10.77.0.3 icmp type echo-request drop"
                 " && nft add rule inet t in ip6 daddr fd77::3 icmpv6 type echo-request drop" +
                 neighbours("f0", kC0, {"10.77.0.1", "fd77::1"}) + neighbours("f1", kG0, {"10.76.0.2", "fd76::2"})));
    must(g_->run(std::string(routers) +
                 " && ip addr add 10.76.0.2/24 dev g0 && ip addr add fd76::2/64 dev g0 nodad"
                 " && ip route add 10.79.0.0/24 via 10.76.0.1 && ip route add fd79::/64 via fd76::1"
                 " && ip route add default via 10.76.0.1 && ip route add default via fd76::1" +
                 neighbours("g0", kF1, {"10.76.0.1", "fd76::1"})));
  }

  // Permanent neighbour entries: no echo waits for address resolution.
  static std::string neighbours(const char* dev, const char* mac, std::initializer_list<const char*> peers) {
    std::string commands;
    for (const char* peer : peers) {
      commands += std::string(" && ip neigh replace ") + peer + " lladdr " + mac + " dev " + dev + " nud permanent";
    }
    return commands;
  }

  static constexpr const char* kC0 = "02:00:00:00:00:01";
  static constexpr const char* kF0 = "02:00:00:00:00:02";
  static constexpr const char* kF1 = "02:00:00:00:01:01";
  static constexpr const char* kG0 = "02:00:00:00:01:02";

  void must(const pelmo_test::CommandResult& result) { ASSERT_EQ(result.status, 0) << result.output; }

  // A probe whose socket lives in C.
  Result<Worker> worker_in_c(Family family, Kind kind = Kind::Thread) {
    Netns::Inside inside(*c_);
    return Worker::start(family, kind);
  }

  // Whether C has an ICMP datagram socket open (they are listed in /proc/net/icmp).
  bool c_has_ping_socket() {
    Netns::Inside inside(*c_);
    std::ifstream table(family_ == Family::V4 ? "/proc/thread-self/net/icmp" : "/proc/thread-self/net/icmp6");
    std::string line;
    int lines = 0;
    while (std::getline(table, line)) ++lines;
    return lines > 1;
  }

  void expect_outcomes(Worker& worker) {
    bool v4 = family_ == Family::V4;
    struct Case {
      const char* target;
      ProbeOutcome outcome;
      const char* from;  // empty: unspecified
    };
    const Case cases[] = {
        {v4 ? "10.77.0.2" : "fd77::2", ProbeOutcome::Ok, v4 ? "10.77.0.2" : "fd77::2"},
        {v4 ? "10.78.0.9" : "fd78::9", ProbeOutcome::Unreachable, v4 ? "10.77.0.2" : "fd77::2"},
        {v4 ? "10.79.0.9" : "fd79::9", ProbeOutcome::TimeExceeded, v4 ? "10.76.0.2" : "fd76::2"},
        {v4 ? "10.80.0.9" : "fd80::9", ProbeOutcome::Unreachable, ""},
        {v4 ? "10.77.0.3" : "fd77::3", ProbeOutcome::NoReply, ""},
    };
    std::uint16_t seq = 100;
    for (const Case& c : cases) {
      // A short time-out only where none is expected to come: an answer or a
      // report that a busy machine delays must not be taken for silence.
      const std::uint32_t timeout_ms = c.outcome == ProbeOutcome::NoReply ? 300 : 20000;
      IcmpReply reply = worker.one(worker_ip(c.target), ++seq, timeout_ms);
      EXPECT_EQ(reply.outcome, c.outcome) << c.target;
      EXPECT_EQ(reply.seq, seq) << c.target;
      EXPECT_EQ(reply.from, *c.from ? worker_ip(c.from) : icmp::unspecified(family_)) << c.target;
      EXPECT_TRUE(reply.rtt) << c.target;
    }
  }

  Family family_ = Family::V4;
  std::unique_ptr<Netns> c_;
  std::unique_ptr<Netns> f_;
  std::unique_ptr<Netns> g_;
};

TEST_F(IcmpNamespaces, RawSocketOutcomes) {
  for (Kind kind : kKinds) {
    for (Family family : {Family::V4, Family::V6}) {
      SCOPED_TRACE(name_of(kind));
      family_ = family;
      auto worker = worker_in_c(family, kind);
      ASSERT_TRUE(worker) << worker.error().to_string();
      EXPECT_FALSE(c_has_ping_socket()) << "ping sockets are closed to root in a new namespace";
      expect_outcomes(*worker);
    }
  }
}

TEST_F(IcmpNamespaces, DatagramSocketOutcomes) {
  must(c_->run("sysctl -qw net.ipv4.ping_group_range=\"0 2147483647\""));
  for (Kind kind : kKinds) {
    for (Family family : {Family::V4, Family::V6}) {
      SCOPED_TRACE(name_of(kind));
      family_ = family;
      auto worker = worker_in_c(family, kind);
      ASSERT_TRUE(worker) << worker.error().to_string();
      EXPECT_TRUE(c_has_ping_socket());
      expect_outcomes(*worker);
    }
  }
}

// An error report that F forges about an echo to a silent host counts only
// when it quotes that echo: its identifier, its sequence number and its
// destination.
TEST_F(IcmpNamespaces, ForgedReportsDoNotEndAnEcho) {
  auto started = worker_in_c(Family::V4);
  ASSERT_TRUE(started) << started.error().to_string();
  Worker& worker = *started;
  std::uint16_t id = worker.probe->identifier();

  int forger = -1;
  {
    Netns::Inside inside(*f_);
    forger = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  }
  ASSERT_GE(forger, 0);
  auto forge = [&](const char* quoted_destination, std::uint16_t quoted_id, std::uint16_t quoted_seq) {
    std::vector<std::uint8_t> m(8 + 20 + 8, 0);
    m[0] = icmp::wire::kUnreachableV4;
    m[1] = 1;
    m[8] = 0x45;
    m[8 + 8] = 63;
    m[8 + icmp::wire::kIpv4ProtocolOffset] = icmp::wire::kProtocolIcmpV4;
    auto from = worker_ip("10.77.0.1");
    auto to = worker_ip(quoted_destination);
    std::copy_n(from.bytes.begin(), 4, m.begin() + 8 + 12);
    std::copy_n(to.bytes.begin(), 4, m.begin() + 8 + 16);
    auto echo = icmp::wire::echo_request(Family::V4, quoted_id, quoted_seq);
    std::copy_n(echo.begin(), 8, m.begin() + 28);
    auto sum = icmp::wire::checksum(m);
    m[2] = static_cast<std::uint8_t>(sum >> 8);
    m[3] = static_cast<std::uint8_t>(sum);
    sockaddr_storage address{};
    socklen_t length = net::to_sockaddr(net::SocketAddr{from, 0}, address);
    ASSERT_EQ(sendto(forger, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&address), length),
              static_cast<ssize_t>(m.size()));
  };

  worker.send(worker_ip("10.77.0.3"), 1, 1500);
  std::this_thread::sleep_for(50ms);
  forge("10.77.0.4", id, 1);                          // another destination
  forge("10.77.0.3", static_cast<std::uint16_t>(id + 2), 1);  // another identifier
  forge("10.77.0.3", id, 2);                          // a sequence number not in flight
  auto replies = worker.collect(1, 30000ms);
  ASSERT_EQ(replies.size(), 1U);
  EXPECT_EQ(replies[0].outcome, ProbeOutcome::NoReply) << "the echo ends at its time-out";

  // A time-out far beyond the forged report's arrival, however late a busy
  // machine sends it.
  worker.send(worker_ip("10.77.0.3"), 3, 20000);
  std::this_thread::sleep_for(50ms);
  forge("10.77.0.3", id, 3);
  replies = worker.collect(1, 30000ms);
  close(forger);
  ASSERT_EQ(replies.size(), 1U);
  EXPECT_EQ(replies[0].outcome, ProbeOutcome::Unreachable) << "a report that quotes the echo ends it";
  EXPECT_EQ(replies[0].from, worker_ip("10.77.0.2"));
}

}  // namespace
