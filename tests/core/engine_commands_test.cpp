// What each command does to the device table, the timers, the SNMP jobs and
// the series, and the snapshot the engine publishes; SNMP requests go to a
// silent agent socket on loopback.
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "base/unix_time.h"
#include "engine/engine.h"
#include "engine_fakes.h"
#include "io/udp.h"
#include "log_capture.h"
#include "small_disk.h"
#include "temp_dir.h"

using namespace pelmo_core;
using namespace pelmo_core::engine;
using namespace std::chrono_literals;
using icmp::IcmpReply;
using icmp::ProbeOutcome;
using pelmo_test::EngineRig;
using pelmo_test::SentEcho;

namespace {

// Leaves the ping settings at the defaults of pelmo_test::device. The times expected below rest on
// those, above all on the interval of one second.
store::Device pinged(std::uint32_t id, const char* address) { return pelmo_test::device(id, address); }

// Phase 0 puts the pings on whole intervals counted from the rig's start, so with the default
// interval the first echo leaves at 1 s. The upsert has to come first, because SetPhases passes
// over ids it does not know.
void add_on_grid(EngineRig& rig, store::Device d) {
  std::uint32_t id = d.id;
  rig.command(command::Upsert{std::move(d)});
  rig.command(command::SetPhases{{{id, 0.0F}}});
}

// A loopback socket that takes the engine's SNMP requests and never answers.
struct SilentAgent {
  // Port 0 lets the system pick a free port, which the next member reads back. The members are
  // initialised in this order, so the socket must stay declared before the port.
  io::UdpSocket socket = *io::UdpSocket::bind(net::SocketAddr{net::IpAddr::v4(127, 0, 0, 1), 0});
  std::uint16_t port = socket.local_address()->port;

  // Datagrams received so far.
  std::vector<std::vector<std::uint8_t>> take() {
    std::vector<std::vector<std::uint8_t>> out;
    std::vector<std::uint8_t> buffer(2048);
    // There are two ways out: a failed receive ends the loop through its condition, and an empty
    // result, meaning that nothing is waiting, ends it through the break.
    while (auto got = socket.receive(buffer)) {
      if (!*got) break;
      // The buffer is used again for each datagram, so just the bytes received this time are
      // copied.
      out.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>((*got)->length));
    }
    return out;
  }
};

// The 100 ms time-out is what the tests step over with runs of 110 or 150 ms. With retries at 0 a
// poll fails after a single time-out.
store::Device polled(std::uint32_t id, const SilentAgent& agent, std::uint8_t retries = 1) {
  store::Device d = pinged(id, "127.0.0.1");
  d.snmp.enabled = true;
  d.snmp.port = agent.port;
  d.snmp.interval_s = 5;
  d.snmp.timeout_ms = 100;
  d.snmp.retries = retries;
  return d;
}

// Gives times relative to the rig's start, so that expectations can be written as plain offsets
// such as 6s.
std::vector<Duration> send_times(const EngineRig& rig, const pelmo_test::FakeEcho& echo) {
  std::vector<Duration> times;
  for (const SentEcho& e : echo.sent) times.push_back(e.at - rig.start());
  return times;
}

// take_events hands over the waiting events, so events of other kinds are dropped here and cannot
// be looked at afterwards.
std::vector<event::SnmpPolled> polls(EngineRig& rig) {
  std::vector<event::SnmpPolled> out;
  for (auto& e : rig.take_events()) {
    if (auto* p = std::get_if<event::SnmpPolled>(&e)) out.push_back(*p);
  }
  return out;
}

}  // namespace

TEST(EngineCommands, UpsertThatChangesTheIntervalKeepsStateAndHistory) {
  EngineRig rig;
  // Answering by odd and even sequence numbers puts both replies and losses into the history, so a
  // reset would be noticed.
  rig.v4->respond = [](const SentEcho& e) -> std::optional<IcmpReply> {
    if (e.seq % 2 == 0) return std::nullopt;
    return IcmpReply{1ms, e.at + 1ms, e.seq, e.target, ProbeOutcome::Ok};
  };
  add_on_grid(rig, pinged(1, "10.0.0.1"));
  // Echoes have left at 1, 2, 3 and 4 s, but the history holds three results: one unanswered echo
  // is still waiting for its time-out.
  rig.run_until(rig.start() + 4500ms);
  struct Kept {
    PingState state;
    std::uint64_t history;
    std::uint8_t history_len;
    std::optional<float> phase;
    std::uint32_t generation;
  };
  const DeviceEntry& now = rig.entry(1);
  // These are copies because the reference above follows the live entry, which the upsert is about
  // to change.
  const Kept before{now.state, now.history, now.history_len, now.phase, now.generation};
  ASSERT_EQ(before.history_len, 3);
  ASSERT_EQ(before.state, PingState::Up);

  store::Device slower = pinged(1, "10.0.0.1");
  slower.ping.interval_ms = 2000;
  rig.command(command::Upsert{slower});
  const DeviceEntry& after = rig.entry(1);
  // Timers carry the generation they were made with, so raising it makes those of the old interval
  // stale without having to search for them.
  EXPECT_EQ(after.generation, before.generation + 1);
  EXPECT_EQ(after.state, before.state);
  EXPECT_EQ(after.history, before.history);
  EXPECT_EQ(after.history_len, before.history_len);
  EXPECT_EQ(after.phase, before.phase);
  EXPECT_EQ(after.device.ping.interval_ms, 2000U);

  std::size_t sent = rig.v4->sent.size();
  rig.run_until(rig.start() + 8500ms);
  std::vector<Duration> times;
  for (std::size_t k = sent; k < rig.v4->sent.size(); ++k) times.push_back(rig.v4->sent[k].at - rig.start());
  // On a two-second grid the first pings after 4.5 s are at 6 and 8 s. A surviving one-second
  // timer would add 5 and 7 s.
  EXPECT_EQ(times, (std::vector<Duration>{6s, 8s})) << "the old one-second timers are stale";
}

TEST(EngineCommands, PausingAndResumingResetTheState) {
  SilentAgent agent;
  EngineRig rig;
  // With this delay the echo sent at 2 s is still in flight at 2.1 s, when the device is paused;
  // its reply comes at 2.3 s.
  rig.v4->respond = pelmo_test::answer_after(300ms);
  add_on_grid(rig, polled(1, agent));
  rig.run_until(rig.start() + 2100ms);
  ASSERT_EQ(rig.entry(1).state, PingState::Up);
  ASSERT_TRUE(rig.entry(1).snmp.next_due);
  // Empties the events and the agent's socket, so that what is found later was caused by the
  // pause.
  rig.take_events();
  agent.take();

  store::Device paused = polled(1, agent);
  paused.paused = true;
  rig.command(command::Upsert{paused});
  auto changes = rig.take_state_changes();
  ASSERT_EQ(changes.size(), 1U);
  EXPECT_EQ(changes[0].from, PingState::Up);
  EXPECT_EQ(changes[0].to, PingState::Unknown);
  const DeviceEntry& e = rig.entry(1);
  EXPECT_EQ(e.history_len, 0);
  EXPECT_FALSE(e.last_rtt);
  EXPECT_EQ(e.sent, 2U) << "counters are kept";
  // Both have to be cleared: a remaining due time would start a poll, and a held poll would start
  // when the device next comes up.
  EXPECT_FALSE(e.snmp.next_due);
  EXPECT_FALSE(e.snmp.held);

  // The reply to the echo in flight is ignored, and no more echoes go out.
  std::size_t sent = rig.v4->sent.size();
  rig.run_until(rig.start() + 6s);
  EXPECT_EQ(rig.v4->sent.size(), sent);
  EXPECT_EQ(rig.entry(1).history_len, 0);
  EXPECT_EQ(rig.entry(1).state, PingState::Unknown);
  EXPECT_TRUE(agent.take().empty()) << "no SNMP poll of a paused device";

  // Resuming resets again (no event from Unknown) and arms a ping.
  rig.command(command::Upsert{polled(1, agent)});
  EXPECT_TRUE(rig.take_state_changes().empty());
  // Resumed at 6 s, the device is pinged at 7 s and answers at 7.3 s, so by 7.5 s there is exactly
  // one more echo and the device is up.
  rig.run_until(rig.start() + 7500ms);
  EXPECT_EQ(rig.v4->sent.size(), sent + 1);
  EXPECT_EQ(rig.entry(1).state, PingState::Up);
}

// Device 1's polls come due 1.317 s after its upsert and every 5 s after that.
TEST(EngineCommands, DuePollsWaitForTheDeviceToComeUp) {
  SilentAgent agent;
  EngineRig rig;
  store::Device d = polled(1, agent, 0);
  // One lost echo is enough to take the device down, so the polls meet both states that hold them
  // back, unknown and down.
  d.ping.down_after = 1;
  add_on_grid(rig, d);
  // Silent: unknown, then down; the polls due at 1.3, 6.3 and 11.3 s are held.
  rig.run_until(rig.start() + 15s);
  EXPECT_EQ(rig.entry(1).state, PingState::Down);
  EXPECT_EQ(rig.counters().snmp_skipped.load(), 3U);
  EXPECT_EQ(rig.counters().snmp_sent.load(), 0U);
  EXPECT_TRUE(rig.entry(1).snmp.held);
  EXPECT_TRUE(agent.take().empty());

  // Two replies bring it up (at 16 and 17 s); the poll held at 16.3 s starts with the second.
  rig.v4->respond = pelmo_test::answer_after(1ms);
  rig.run_until(rig.start() + 17500ms);
  // At 16.3 s there has been one reply since the device went down, which is not enough to bring it
  // up, so this poll is skipped as well.
  EXPECT_EQ(rig.counters().snmp_skipped.load(), 4U);
  EXPECT_EQ(rig.entry(1).state, PingState::Up);
  EXPECT_FALSE(rig.entry(1).snmp.held);
  // Holding is a flag and not a queue: four polls were skipped, yet coming up sends one request.
  EXPECT_EQ(rig.counters().snmp_sent.load(), 1U);
  EXPECT_EQ(agent.take().size(), 1U);
}

TEST(EngineCommands, ADeviceWithoutPingIsPolledWhateverItsState) {
  SilentAgent agent;
  EngineRig rig;
  store::Device d = polled(1, agent, 0);
  // Without pings the state stays unknown. Waiting for the device to come up would therefore hold
  // its polls for ever, so no such wait applies here.
  d.ping.enabled = false;
  rig.command(command::Upsert{d});
  rig.run_until(rig.start() + 5100ms);
  EXPECT_EQ(rig.entry(1).state, PingState::Unknown);
  EXPECT_EQ(rig.counters().snmp_skipped.load(), 0U);
  // The first poll is due at 1.317 s and the next at 6.317 s, so one request falls within 5.1 s.
  EXPECT_EQ(rig.counters().snmp_sent.load(), 1U);
  EXPECT_EQ(agent.take().size(), 1U);
  EXPECT_TRUE(rig.v4->sent.empty());
}

TEST(EngineCommands, AnUnansweredPollFinishesWithItsError) {
  SilentAgent agent;
  EngineRig rig;
  store::Device d = polled(1, agent, 0);
  d.ping.enabled = false;
  rig.command(command::Upsert{d});
  // Starts the poll at once without waiting for its due time, as the agent's socket shows before
  // the clock has moved.
  rig.command(command::PollNow{1});
  EXPECT_EQ(agent.take().size(), 1U);
  // Past the single time-out of 100 ms. With no retries left, the poll ends there.
  rig.run_for(150ms);
  EXPECT_EQ(rig.counters().snmp_timeouts.load(), 1U);
  // A poll that failed still counts as a finished cycle and is reported as an event like a good
  // one.
  EXPECT_EQ(rig.counters().snmp_cycles.load(), 1U);
  EXPECT_EQ(rig.counters().snmp_failures.load(), 1U);
  auto done = polls(rig);
  ASSERT_EQ(done.size(), 1U);
  ASSERT_TRUE(done[0].report->error);
  EXPECT_EQ(*done[0].report->error, "no response (0 retries) during system group");
  auto summary = rig.entry(1).snmp.history.summary;
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->last_error, done[0].report->error);
  // The poll time is set after a failure too, so it does not mean that the device answered.
  EXPECT_TRUE(summary->polled_at);

  // The snapshot carries the summary; SnmpDetail has no good report to give.
  rig.run_for(1s);
  auto snapshot = rig.engine->handle().status_snapshot();
  ASSERT_EQ(snapshot.size(), 1U);
  EXPECT_EQ(snapshot[0].snmp, summary);
  auto [reply, answer] = reply_channel<std::optional<snmp::SnmpReport>>();
  rig.command(command::SnmpDetail{1, std::move(reply)});
  auto detail = answer.wait_for(0s);
  // There are two layers here: the outer value says that the command was answered, and the inner
  // one, empty here, is the report.
  ASSERT_TRUE(detail);
  EXPECT_FALSE(*detail);
}

TEST(EngineCommands, AnUpsertKeepsARunningPollUnlessTheAddressChanges) {
  SilentAgent agent;
  EngineRig rig;
  store::Device d = polled(1, agent, 3);
  // With pings off, the device's state cannot hold back the poll this test is about.
  d.ping.enabled = false;
  rig.command(command::Upsert{d});
  rig.command(command::PollNow{1});
  auto first = agent.take();
  ASSERT_EQ(first.size(), 1U);

  // Another community: the poll goes on and retransmits the same request.
  d.snmp.community = "private";
  rig.command(command::Upsert{d});
  // Passes the 100 ms time-out once, which causes one retransmission.
  rig.run_for(110ms);
  auto again = agent.take();
  ASSERT_EQ(again.size(), 1U);
  // Equal bytes mean that the running poll keeps the request it was started with. The new
  // community is not in it.
  EXPECT_EQ(again[0], first[0]);

  // PollNow while a poll runs starts nothing.
  rig.command(command::PollNow{1});
  EXPECT_TRUE(agent.take().empty());

  // Another address: the poll is dropped; its time-out still fires and counts.
  d.address = net::IpAddr::v4(127, 0, 0, 2);
  rig.command(command::Upsert{d});
  // Read after the address change, so the difference below belongs to the time-out of the dropped
  // poll alone.
  std::uint64_t timeouts = rig.counters().snmp_timeouts.load();
  rig.run_for(110ms);
  EXPECT_EQ(rig.counters().snmp_timeouts.load(), timeouts + 1);
  EXPECT_TRUE(agent.take().empty());
  EXPECT_EQ(rig.counters().snmp_sent.load(), 2U);
  EXPECT_TRUE(polls(rig).empty()) << "a dropped poll reports nothing";
}

TEST(EngineCommands, PollNowIgnoresPausedAndUnknownDevices) {
  SilentAgent agent;
  EngineRig rig;
  store::Device d = polled(1, agent, 0);
  d.paused = true;
  rig.command(command::Upsert{d});
  rig.command(command::PollNow{1});
  // Id 99 was never added; the command is dropped without an error.
  rig.command(command::PollNow{99});
  EXPECT_TRUE(agent.take().empty());
  EXPECT_EQ(rig.counters().snmp_sent.load(), 0U);
  EXPECT_TRUE(rig.v4->sent.empty()) << "PollNow sends no ping";
}

TEST(EngineCommands, SetPhasesClampsAndSkipsWhatDoesNotChange) {
  EngineRig rig;
  rig.command(command::Upsert{pinged(1, "10.0.0.1")});
  rig.command(command::Upsert{pinged(2, "10.0.0.2")});
  // A phase is a fraction of the interval below 1, so 1.5 becomes 0.99999 and -0.2 becomes 0. Id 3
  // does not exist and does not disturb the other two.
  rig.command(command::SetPhases{{{1, 1.5F}, {2, -0.2F}, {3, 0.5F}}});
  EXPECT_EQ(rig.entry(1).phase, 0.99999F);
  EXPECT_EQ(rig.entry(2).phase, 0.0F);
  EXPECT_EQ(rig.entry(1).generation, 1U);

  std::size_t timers = rig.engine->timer_count();
  // 3.0 is clamped to the 0.99999 already stored, so the comparison with the old phase must be
  // made after clamping, or this would re-arm the timer.
  rig.command(command::SetPhases{{{1, 3.0F}, {2, 0.0F}}});
  EXPECT_EQ(rig.engine->timer_count(), timers) << "an unchanged phase pushes nothing";
  EXPECT_EQ(rig.entry(1).generation, 1U);
  EXPECT_EQ(rig.entry(2).generation, 1U);

  // NaN needs a check of its own: it compares unequal to any stored phase, so the test for an
  // unchanged value would let it through.
  rig.command(command::SetPhases{{{1, std::numeric_limits<float>::quiet_NaN()}}});
  EXPECT_EQ(rig.entry(1).phase, 0.99999F) << "a phase that is not a number is ignored";
  EXPECT_EQ(rig.engine->timer_count(), timers);
}

TEST(EngineCommands, RemoveForgetsTheDeviceAndItsSeriesFile) {
  pelmo_test::TempDir dir;
  auto config = EngineRig::config();
  config.tiers = {{1, 60}};
  config.data_dir = dir.path();
  EngineRig rig(config);
  add_on_grid(rig, pinged(1, "10.0.0.1"));
  auto file = dir.path() / "series" / "1.pts";
  ASSERT_TRUE(std::filesystem::exists(file));
  // A file in the series folder with no device behind it. The removal of id 7 below must not
  // delete it by its name alone.
  std::ofstream(dir.path() / "series" / "7.pts") << "not ours";

  rig.run_until(rig.start() + 1100ms);  // an echo in flight
  rig.command(command::Remove{7});
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "series" / "7.pts")) << "an unknown id deletes nothing";
  rig.command(command::Remove{1});
  EXPECT_EQ(rig.engine->find(1), nullptr);
  EXPECT_FALSE(std::filesystem::exists(file));
  // Two more seconds take in the pings that would have been due at 2 and 3 s, and the time-out of
  // the echo sent at 1 s.
  rig.run_until(rig.start() + 3s);
  EXPECT_EQ(rig.v4->sent.size(), 1U) << "its timers find no device";
  EXPECT_EQ(rig.counters().timeouts.load(), 1U) << "the echo in flight still ends";

  // Added again, it starts over, with a generation that none of the earlier
  // device's timers carries.
  rig.command(command::Upsert{pinged(1, "10.0.0.1")});
  EXPECT_EQ(rig.entry(1).generation, 2U);
  EXPECT_EQ(rig.entry(1).history_len, 0U);
  // The phase is forgotten with the device and stays empty until another SetPhases.
  EXPECT_FALSE(rig.entry(1).phase);
}

TEST(EngineCommands, NothingOfARemovedDeviceReachesTheOneAddedUnderItsId) {
  EngineRig rig;
  // The first echo of 10.0.0.1 goes unanswered; that of 10.0.0.2 is answered
  // after 700 ms; every later echo after 200 ms.
  auto firsts = std::make_shared<int>(0);
  // The counter sits behind a shared pointer, so copies of the lambda go on with the same count.
  // Calls 0 and 1 are the first echoes of the two devices, both sent before either device is
  // removed.
  rig.v4->respond = [firsts](const SentEcho& e) -> std::optional<IcmpReply> {
    bool first = (*firsts)++ < 2;
    if (first && e.target == net::IpAddr::v4(10, 0, 0, 1)) return std::nullopt;
    Duration rtt = first ? Duration(700ms) : Duration(200ms);
    return IcmpReply{rtt, e.at + rtt, e.seq, e.target, ProbeOutcome::Ok};
  };
  add_on_grid(rig, pinged(1, "10.0.0.1"));
  add_on_grid(rig, pinged(2, "10.0.0.2"));
  rig.run_until(rig.start() + 1100ms);  // both first echoes in flight
  for (std::uint32_t id : {1U, 2U}) {
    rig.command(command::Remove{id});
    rig.command(command::Upsert{pinged(id, id == 1 ? "10.0.0.1" : "10.0.0.2")});
    // Phase 0.5 moves the new devices to the half seconds. An echo at a whole second after 1 s
    // would then have to come from a timer of the removed ones.
    rig.command(command::SetPhases{{{id, 0.5F}}});
  }
  rig.run_until(rig.start() + 4s);

  // One ping chain each: the earlier devices' PingDue timers find a generation they do not carry.
  std::vector<Duration> expected = {1s, 1s, 1500ms, 1500ms, 2500ms, 2500ms, 3500ms, 3500ms};
  EXPECT_EQ(send_times(rig, *rig.v4), expected);
  for (std::uint32_t id : {1U, 2U}) {
    const DeviceEntry& e = rig.entry(id);
    EXPECT_EQ(e.sent, 3U) << id;
    // The earlier echo's time-out (device 1) and its late reply (device 2) count for no one.
    EXPECT_EQ(e.history_len, 3U) << id;
    EXPECT_EQ(e.history, 0U) << id;
    // The echoes at 1.5, 2.5 and 3.5 s are answered 200 ms later, all before 4 s. The reply to the
    // removed device 2 arrives at 1.7 s and would make this 4.
    EXPECT_EQ(e.received, 3U) << id;
  }
  EXPECT_EQ(rig.counters().timeouts.load(), 1U) << "the unanswered echo still ends";
  // Three replies for each new device. The late reply does not enter the engine's total either.
  EXPECT_EQ(rig.counters().received.load(), 6U);
}

TEST(EngineCommands, ASeriesThatCannotOpenCostsOnlyTheSeries) {
  pelmo_test::TempDir dir;
  auto config = EngineRig::config();
  config.tiers = {{1, 60}};
  config.data_dir = dir.path();
  // A directory under the name of the series file makes opening that file fail.
  std::filesystem::create_directories(dir.path() / "series" / "5.pts");
  // Set up before the engine exists, so that no line it logs is missed.
  pelmo_test::LogCapture logs("pelmo_core::engine");
  EngineRig rig(config);
  rig.v4->respond = pelmo_test::answer_after(1ms);
  add_on_grid(rig, pinged(5, "10.0.0.5"));
  EXPECT_FALSE(rig.entry(5).series);
  auto lines = logs.messages(spdlog::level::err);
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_TRUE(lines[0].starts_with("series for device 5: ")) << lines[0];
  rig.run_until(rig.start() + 1100ms);
  EXPECT_EQ(rig.entry(5).state, PingState::Up);

  auto [reply, answer] = reply_channel<std::optional<series::SeriesRead>>();
  rig.command(command::ReadSeries{5, 0, 10, std::move(reply)});
  auto read = answer.wait_for(0s);
  ASSERT_TRUE(read);
  // The read is still answered, with an empty result, so a caller does not wait for a series that
  // is not there.
  EXPECT_FALSE(*read);
}

TEST(EngineCommands, AFullDiskCostsOnlyTheSeries) {
  // The small disk cannot be set up in every environment, so the test is skipped with the reason
  // instead of failing.
  if (auto why = pelmo_test::small_disk_unavailable()) GTEST_SKIP() << *why;
  pelmo_test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "series");
  // The folder must exist before the disk is placed on it. 16 blocks of 4096 bytes make 65536
  // bytes.
  pelmo_test::SmallDisk disk(dir.path() / "series", 16 * 4096);  // less than one series
  auto config = EngineRig::config();
  config.tiers = series::desktop_tiers();
  config.data_dir = dir.path();
  pelmo_test::LogCapture logs("pelmo_core::engine");
  EngineRig rig(config);
  rig.v4->respond = pelmo_test::answer_after(1ms);
  add_on_grid(rig, pinged(5, "10.0.0.5"));
  EXPECT_FALSE(rig.entry(5).series);
  auto lines = logs.messages(spdlog::level::err);
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_TRUE(lines[0].starts_with("series for device 5: ")) << lines[0];
  // The system's own error text shows that the lack of space stopped the series and not some other
  // failure to open it.
  EXPECT_NE(lines[0].find("No space left on device"), std::string::npos) << lines[0];
  rig.run_until(rig.start() + 1100ms);
  EXPECT_EQ(rig.entry(5).state, PingState::Up);
}

TEST(EngineCommands, ReadSeriesAnswersFromTheEnginesSeries) {
  auto config = EngineRig::config();
  config.tiers = {{1, 60}, {10, 6}};
  EngineRig rig(config);
  rig.v4->respond = pelmo_test::answer_after(5ms);
  add_on_grid(rig, pinged(1, "10.0.0.1"));
  rig.run_until(rig.start() + 3100ms);
  struct Case {
    std::uint32_t device;
    std::uint8_t tier;
    bool answered;
  };
  // The two tiers have the indexes 0 and 1, so tier 2 is just past the end. It gets an empty
  // answer, as does the unknown device 9.
  for (Case c : {Case{1, 0, true}, Case{1, 1, true}, Case{1, 2, false}, Case{9, 0, false}}) {
    auto [reply, answer] = reply_channel<std::optional<series::SeriesRead>>();
    rig.command(command::ReadSeries{c.device, c.tier, 100, std::move(reply)});
    auto read = answer.wait_for(0s);
    ASSERT_TRUE(read) << "answered at once";
    EXPECT_EQ(read->has_value(), c.answered) << c.device << "/" << int(c.tier);
    if (c.answered && c.tier == 0) {
      // Echoes at 1, 2 and 3 s were answered after 5 ms, which makes three points by 3.1 s.
      EXPECT_EQ((*read)->points.size(), 3U);
      EXPECT_FLOAT_EQ(*(*read)->points.back().rtt_ms, 5.0F);
    }
  }
}

TEST(EngineCommands, StopEndsTheBatch) {
  EngineRig rig;
  // The handle is taken while the engine exists and is used after its end, so it has to keep the
  // command channel alive by itself.
  EngineHandle handle = rig.engine->handle();
  handle.send_command(command::Stop{});
  // Queued behind Stop in the same batch, so it must not be carried out.
  handle.send_command(command::Upsert{pinged(1, "10.0.0.1")});
  // False tells the caller to leave its loop.
  EXPECT_FALSE(rig.engine->turn());
  EXPECT_EQ(rig.engine->find(1), nullptr);
  rig.engine.reset();
  EXPECT_TRUE(handle.commands->closed());
  handle.send_command(command::Remove{1});  // dropped without an error
}

TEST(EngineSnapshot, PublishedOnceASecondSortedById) {
  EngineRig rig;
  rig.v4->respond = pelmo_test::answer_after(2ms);
  // Added out of order, so that sorted ids in the snapshot are not just the order of insertion.
  for (std::uint32_t id : {5U, 2U, 9U}) add_on_grid(rig, pinged(id, "10.0.0.1"));
  EXPECT_TRUE(rig.engine->handle().status_snapshot().empty()) << "nothing before the first second";
  rig.run_until(rig.start() + 3500ms);
  auto snapshot = rig.engine->handle().status_snapshot();
  ASSERT_EQ(snapshot.size(), 3U);
  EXPECT_EQ(snapshot[0].id, 2U);
  EXPECT_EQ(snapshot[1].id, 5U);
  EXPECT_EQ(snapshot[2].id, 9U);
  // Up since the reply at 1.002 s, published at 3 s.
  EXPECT_EQ(snapshot[0].state, PingState::Up);
  // 3 s less 1.002 s is 1.998 s, which is cut to whole seconds and not rounded to 2.
  EXPECT_EQ(snapshot[0].state_age_s, 1U);
  // The wall clock now stands at 3.5 s of the run. Taking off 2.5 s and adding 2 ms gives 1.002 s,
  // the moment of the first reply.
  EXPECT_EQ(snapshot[0].since, unix_seconds(rig.clock->wall() - 2500ms + 2ms));
  // The Tick of each second fires before that second's pings.
  EXPECT_EQ(snapshot[0].sent, 2U);
  EXPECT_EQ(snapshot[0].received, 2U);
  EXPECT_FALSE(snapshot[0].paused);

  // The wall clock set back before `since`: no age.
  rig.clock->set_wall(rig.clock->wall() - 1h);
  rig.run_for(1s);
  EXPECT_EQ(rig.engine->handle().status_snapshot()[0].state_age_s, 0U);
}

TEST(EngineSnapshot, ALateTickKeepsItsPhase) {
  EngineRig rig;
  rig.run_until(rig.start() + 1500ms);
  // The Tick of 2 s fires 3.4 s late and is re-armed at 6 s, not at 6.4 s.
  rig.clock->advance_to(rig.start() + 5400ms);
  rig.engine->turn();
  // A single turn is enough to catch up: the ticks missed at 3, 4 and 5 s are left out and not
  // fired one after another.
  EXPECT_EQ(rig.engine->next_deadline(), rig.start() + 6s);
}

TEST(EngineLoop, AFloodOnTheSnmpSocketIsReadAFewDatagramsATurn) {
  SilentAgent agent;
  EngineRig rig;
  add_on_grid(rig, polled(1, agent));
  // Stops before both the ping at 1 s and the first regular poll at 1.317 s, so the request read
  // below is the one from PollNow.
  rig.run_until(rig.start() + 500ms);
  rig.command(command::PollNow{1});
  // The engine's SNMP socket, as the agent sees it.
  std::vector<std::uint8_t> buffer(2048);
  auto request = agent.socket.receive(buffer);
  ASSERT_TRUE(request && *request);
  // The source address of the request is where the engine listens for answers, and so where the
  // flood has to go.
  net::SocketAddr engine_socket = (*request)->from;

  // Two full turns of reading and a rest of 20, so the limit is seen twice before the socket is
  // empty.
  constexpr std::size_t kFlood = 2 * Engine::kSnmpReadsPerTurn + 20;
  // These datagrams answer no request but still count as received, so the counter shows how many
  // were read in a turn.
  const std::vector<std::uint8_t> junk = {0x30, 0x00};
  for (std::size_t i = 0; i < kFlood; ++i) ASSERT_TRUE(agent.socket.send_to(junk, engine_socket));
  // The ping due at 1 s leaves in the first turn, whatever is still waiting.
  rig.clock->advance_to(rig.start() + 1s);
  rig.engine->turn();
  // Reading stops at the limit with datagrams still waiting. Without it, a steady flood could keep
  // the engine from its timers.
  EXPECT_EQ(rig.counters().snmp_received.load(), Engine::kSnmpReadsPerTurn);
  EXPECT_EQ(rig.v4->sent.size(), 1U);
  rig.engine->turn();
  EXPECT_EQ(rig.counters().snmp_received.load(), 2 * Engine::kSnmpReadsPerTurn);
  rig.engine->turn();
  rig.engine->turn();
  // The total equals what was sent: the limit puts datagrams off to later turns and loses none.
  EXPECT_EQ(rig.counters().snmp_received.load(), kFlood);
}

TEST(EngineLoop, EveryTurnCountsAWakeUp) {
  EngineRig rig;
  // Nothing is queued and the clock stands still, so turns without work count as well.
  for (int i = 0; i < 5; ++i) rig.engine->turn();
  EXPECT_EQ(rig.counters().wakeups.load(), 5U);
}
