// The whole engine on real ICMP: devices on loopback come up; a device in a
// namespace made by the test goes suspect and down when a firewall rule drops
// its echoes and comes back up when the rule goes; an unreachable one goes down.
#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "engine/start.h"
#include "engine_fakes.h"
#include "icmp_rights.h"
#include "netns.h"

using namespace pelmo_core;
using namespace pelmo_core::engine;
using namespace pelmo_core::settings;
using namespace std::chrono_literals;
using pelmo_test::Netns;

namespace {

// An echo every 100 ms with 200 ms to answer, down after 3 misses and up after 2 replies. Once a
// device falls silent, its next three echoes leave within about 300 ms and the third is given up
// 200 ms later, so it is down after roughly half a second, far inside the 10 s of wait_for.
store::Device fast(std::uint32_t id, const char* address) {
  store::Device d = pelmo_test::device(id, address);
  d.ping = PingSettings{true, 100, 200, 3, 2};
  return d;
}

// A running engine and the state changes it reports.
struct IcmpRunning {
  EventSender events = std::make_shared<Channel<EngineEvent>>();
  EngineHandle handle;
  bool started = false;
  std::string error;
  // Kept by device because the event channel is shared: while a test waits for device 1, changes
  // of device 2 arrive too and have to be there for a later wait.
  std::map<std::uint32_t, std::vector<PingState>> unseen;  // state changes not yet waited for

  // A failed start is stored rather than thrown, which lets the caller choose between skipping the
  // test and failing it.
  IcmpRunning() {
    EngineConfig config;
    config.emit_probes = true;
    auto made = start(std::move(config), events);
    if (!made) {
      error = made.error().to_string();
      return;
    }
    handle = *made;
    started = true;
  }
  ~IcmpRunning() {
    // Without a start the handle was never filled, so there is no engine to stop and no command
    // channel to ask.
    if (!started) return;
    handle.send_command(command::Stop{});
    for (int i = 0; i < 500 && !handle.commands->closed(); ++i) std::this_thread::sleep_for(10ms);
  }

  // Waits until `device` reaches `state`; the states it passed through on the way.
  std::vector<PingState> wait_for(std::uint32_t device, PingState state, std::chrono::seconds limit = 10s) {
    std::vector<PingState> path;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // States put aside earlier are used up before the channel is read again, which keeps a
      // device's changes in the order they were reported.
      auto& seen = unseen[device];
      if (!seen.empty()) {
        PingState to = seen.front();
        // A state is handed out once. After a wait that ended at Up, the next wait for Down
        // returns Suspect, Down and does not repeat the Up.
        seen.erase(seen.begin());
        path.push_back(to);
        if (to == state) return path;
        continue;
      }
      // The short wait brings the loop back to its deadline check even when no event comes.
      auto next = events->recv_for(100ms);
      if (!next) continue;
      // Changes are filed under their own device, whichever one is being waited for; the next
      // round looks in the wanted queue. Probe events are dropped here.
      if (auto* change = std::get_if<event::StateChanged>(&*next)) unseen[change->device_id].push_back(change->to);
    }
    // Marks the test as failed but lets it go on, and the caller still gets the states seen so
    // far.
    ADD_FAILURE() << "device " << device << " did not become " << state_name(state);
    return path;
  }
};

}  // namespace

TEST(EngineIcmp, LoopbackDevicesComeUp) {
  if (auto why = pelmo_test::icmp_unavailable()) GTEST_SKIP() << *why;
  IcmpRunning engine;
  if (!engine.started) GTEST_SKIP() << engine.error;
  engine.handle.send_command(command::Upsert{fast(1, "127.0.0.1")});
  engine.handle.send_command(command::Upsert{fast(2, "::1")});
  engine.handle.send_command(command::Upsert{fast(3, "127.3.4.5")});
  std::map<std::uint32_t, bool> up;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (up.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    auto next = engine.events->recv_for(100ms);
    if (!next) continue;
    if (auto* change = std::get_if<event::StateChanged>(&*next); change && change->to == PingState::Up) {
      // Catches a device that missed echoes first, since its change to Up would then come from
      // another state.
      EXPECT_EQ(change->from, PingState::Unknown);
      up[change->device_id] = true;
    }
  }
  EXPECT_EQ(up.size(), 3U);
}

// A prober namespace C and a target namespace F:
//   C c0 10.77.0.1 fd77::1 --- f0 10.77.0.2 fd77::2 F
// 10.80/24 is unreachable at C.
class EngineIcmpNamespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    // The raw ICMP check is asked only when the namespace check gives no reason to skip.
    if (auto why = pelmo_test::netns_unavailable().or_else(pelmo_test::raw_icmp_unavailable)) GTEST_SKIP() << *why;
    c_ = std::make_unique<Netns>();
    f_ = std::make_unique<Netns>();
    must(pelmo_test::connect(*c_, "c0", *f_, "f0", "02:00:00:00:00:01", "02:00:00:00:00:02"));
    must(c_->run("ip addr add 10.77.0.1/24 dev c0 && ip addr add fd77::1/64 dev c0 nodad"
                 " && ip route add unreachable 10.80.0.0/24"
                 " && ip neigh replace 10.77.0.2 lladdr 02:00:00:00:00:02 dev c0 nud permanent"
                 " && ip neigh replace fd77::2 lladdr 02:00:00:00:00:02 dev c0 nud permanent"));
    // The chain starts without rules and lets echoes through until a test adds a drop rule. An
    // inet table covers IPv4 and IPv6 together.
    must(f_->run("ip addr add 10.77.0.2/24 dev f0 && ip addr add fd77::2/64 dev f0 nodad"
                 " && ip neigh replace 10.77.0.1 lladdr 02:00:00:00:00:01 dev f0 nud permanent"
                 " && ip neigh replace fd77::1 lladdr 02:00:00:00:00:01 dev f0 nud permanent"
                 " && nft add table inet t"
                 " && nft add chain inet t in \"{ type filter hook input priority 0 ; }\""));
    // A socket belongs to the network namespace of the thread that makes it, so the engine has to
    // be started while this object lives.
    Netns::Inside inside(*c_);
    engine_ = std::make_unique<IcmpRunning>();
    ASSERT_TRUE(engine_->started) << engine_->error;
  }

  // Stops the engine while both namespaces still exist.
  void TearDown() override { engine_.reset(); }

  // A failed ASSERT returns from this helper alone: the test is marked as failed, but the caller
  // carries on with its next line.
  void must(const pelmo_test::CommandResult& result) { ASSERT_EQ(result.status, 0) << result.output; }

  std::unique_ptr<Netns> c_;
  std::unique_ptr<Netns> f_;
  std::unique_ptr<IcmpRunning> engine_;
};

TEST_F(EngineIcmpNamespaces, DevicesGoSuspectAndDownAndComeBack) {
  engine_->handle.send_command(command::Upsert{fast(1, "10.77.0.2")});
  engine_->handle.send_command(command::Upsert{fast(2, "fd77::2")});
  engine_->wait_for(1, PingState::Up);
  // Both waits for Up have to be over before the rule is added, so that the paths checked later
  // begin at Suspect.
  engine_->wait_for(2, PingState::Up);

  must(f_->run("nft add rule inet t in icmp type echo-request drop"
               " && nft add rule inet t in icmpv6 type echo-request drop"));
  using S = PingState;
  EXPECT_EQ(engine_->wait_for(1, S::Down), (std::vector<S>{S::Suspect, S::Down}));
  // The list is published apart from the events and may still show the older state when the Down
  // event has arrived, so it is polled.
  auto snapshot_deadline = std::chrono::steady_clock::now() + 3s;
  std::vector<DeviceStatus> snapshot;
  while (std::chrono::steady_clock::now() < snapshot_deadline) {
    snapshot = engine_->handle.status_snapshot();
    if (!snapshot.empty() && snapshot[0].state == S::Down) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(snapshot.size(), 2U);
  EXPECT_EQ(snapshot[0].state, S::Down);
  // At least 3, not exactly 3, because misses keep counting while the list is polled.
  EXPECT_GE(snapshot[0].consecutive_misses, 3U);
  EXPECT_GT(snapshot[0].loss_pct, 0.0F);
  EXPECT_EQ(engine_->wait_for(2, S::Down), (std::vector<S>{S::Suspect, S::Down}));

  // Removes the rules but keeps the chain. The way back leads from Down directly to Up, without
  // passing Suspect.
  must(f_->run("nft flush chain inet t in"));
  EXPECT_EQ(engine_->wait_for(1, S::Up), (std::vector<S>{S::Up}));
  EXPECT_EQ(engine_->wait_for(2, S::Up), (std::vector<S>{S::Up}));
  EXPECT_GT(engine_->handle.counters->timeouts.load(), 0U);
}

TEST_F(EngineIcmpNamespaces, AnUnreachableDeviceGoesDown) {
  store::Device d = fast(1, "10.80.0.9");
  // Two is the smallest value that still shows Suspect: the first failure gives Suspect and the
  // second gives Down.
  d.ping.down_after = 2;
  engine_->handle.send_command(command::Upsert{d});
  using S = PingState;
  EXPECT_EQ(engine_->wait_for(1, S::Down), (std::vector<S>{S::Suspect, S::Down}));
  // The failures are reported as errors, unlike the dropped echoes of the test above, which run
  // into their time-outs.
  EXPECT_GT(engine_->handle.counters->icmp_errors.load(), 0U);
}
