// The engine on its own thread, reached through its handle: the snapshot,
// the waiting reads, series files read directly, and stopping.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "engine/start.h"
#include "engine_fakes.h"
#include "icmp_rights.h"
#include "log_capture.h"
#include "series/series_store.h"
#include "temp_dir.h"

using namespace pelmo_core;
using namespace pelmo_core::engine;
using namespace std::chrono_literals;

namespace {

// A running engine, stopped at the end of the test.
struct Running {
  // The test keeps its own reference to the channel, so it can still ask whether the channel has
  // closed after the engine thread has ended.
  EventSender events = std::make_shared<Channel<EngineEvent>>();
  EngineHandle handle;

  // A failed start throws out of the constructor, so the destructor does not run and no Stop goes
  // through a handle that was never filled.
  explicit Running(EngineConfig config) {
    auto started = start(std::move(config), events);
    if (!started) throw std::runtime_error(started.error().to_string());
    handle = *started;
  }
  ~Running() { stop(); }

  // Sends Stop and waits until the engine thread has let its engine go.
  void stop() {
    // This may run twice, once from a test and again from the destructor. The second time the
    // command channel is already closed and the loop below ends at once.
    handle.send_command(command::Stop{});
    // Gives up after 500 × 10 ms = 5 s without reporting a failure, so a test that depends on the
    // stop has to check closed() itself.
    for (int i = 0; i < 500 && !handle.commands->closed(); ++i) std::this_thread::sleep_for(10ms);
  }
};

EngineConfig config_with(std::optional<std::filesystem::path> data_dir) {
  EngineConfig config;
  // Two tiers, so indexes 0 and 1 exist and 2 is the first one out of range.
  config.tiers = {{1, 60}, {10, 6}};
  config.data_dir = std::move(data_dir);
  config.emit_probes = true;
  return config;
}

}  // namespace

TEST(EngineHandle, SnapshotIsEmptyUntilTheFirstSecond) {
  Running engine(config_with(std::nullopt));
  engine.handle.send_command(command::Upsert{pelmo_test::device(1, "127.0.0.1")});
  // Has to come straight after the start, because it holds only until the engine publishes its
  // first list.
  EXPECT_TRUE(engine.handle.status_snapshot().empty());
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (engine.handle.status_snapshot().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(engine.handle.status_snapshot().size(), 1U);
  EXPECT_EQ(engine.handle.status_snapshot()[0].id, 1U);
}

TEST(EngineHandle, SnmpDetailOfADeviceWithoutReportAnswersAtOnce) {
  Running engine(config_with(std::nullopt));
  engine.handle.send_command(command::Upsert{pelmo_test::device(1, "127.0.0.1")});
  // Device 1 is known but has no report yet, device 2 was never added. Both have to give none
  // without waiting.
  for (std::uint32_t id : {1U, 2U}) {
    auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(engine.handle.snmp_detail(id));
    // Answered when the engine took the command, not after the 2-second wait.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1500ms) << id;
  }
}

TEST(EngineHandle, ReadSeriesWithoutDataFolderAsksTheEngine) {
  if (auto why = pelmo_test::icmp_unavailable()) GTEST_SKIP() << *why;  // it reads a ping's point
  Running engine(config_with(std::nullopt));
  engine.handle.send_command(command::Upsert{pelmo_test::device(1, "127.0.0.1")});
  engine.handle.send_command(command::SetPhases{{{1, 0.0F}}});
  auto deadline = std::chrono::steady_clock::now() + 5s;
  std::optional<series::SeriesRead> read;
  while (std::chrono::steady_clock::now() < deadline) {
    read = engine.handle.read_series(1, 0, 10);
    // A read can succeed and still hold no points, so both are checked. Stopping at the first
    // successful read could end the loop before a ping was recorded.
    if (read && !read->points.empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(read);
  ASSERT_FALSE(read->points.empty()) << "a ping result was recorded";
  EXPECT_TRUE(read->points.back().rtt_ms);
  EXPECT_EQ(read->device_id, 1U);
  EXPECT_FALSE(engine.handle.read_series(1, 2, 10)) << "a tier beyond the tier count";
  EXPECT_FALSE(engine.handle.read_series(9, 0, 10)) << "an unknown device";
}

TEST(EngineHandle, ReadSeriesWithDataFolderReadsTheFile) {
  pelmo_test::TempDir dir;
  Running engine(config_with(dir.path()));
  // A device the engine does not know, whose file is there.
  std::vector<series::SeriesTier> tiers = {{1, 60}, {10, 6}};
  {
    auto store = series::SeriesStore::open(dir.path(), tiers);
    ASSERT_TRUE(store);
    auto file = store->open_device(42);
    ASSERT_TRUE(file);
    // The value counts tenths of a millisecond: 51 is read back below as 5.1 ms.
    file->record(1700000000, 51);
    ASSERT_TRUE(file->flush());
  }
  auto read = engine.handle.read_series(42, 0, 5);
  ASSERT_TRUE(read);
  // Five points were asked for and one was recorded, so one comes back: the answer is not padded.
  ASSERT_EQ(read->points.size(), 1U);
  EXPECT_FLOAT_EQ(*read->points[0].rtt_ms, 5.1F);

  // A file that cannot be read gives none and one debug line.
  std::filesystem::create_directories(dir.path() / "series" / "43.pts");
  // A directory stands where the file is expected, so the path exists but cannot be read as a
  // series. The capture starts after the good read of device 42, and its lines are taken before
  // device 44 is tried, so the one line belongs to device 43.
  pelmo_test::LogCapture logs("pelmo_core::engine");
  EXPECT_FALSE(engine.handle.read_series(43, 0, 5));
  auto lines = logs.messages(spdlog::level::debug);
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_TRUE(lines[0].starts_with("series for device 43: ")) << lines[0];
  EXPECT_FALSE(engine.handle.read_series(44, 0, 5)) << "no file at all";
}

TEST(EngineHandle, AfterStopCommandsAreDroppedAndWaitsEndAtOnce) {
  // Made before the engine, so that it is already listening for the closing message and outlives
  // the engine at the end of the test.
  pelmo_test::LogCapture logs("pelmo_core::engine");
  Running engine(config_with(std::nullopt));
  engine.handle.send_command(command::Upsert{pelmo_test::device(1, "127.0.0.1")});
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // Waits for a published list before stopping, since the last check needs one that was left
  // behind.
  while (engine.handle.status_snapshot().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  engine.stop();
  ASSERT_TRUE(engine.handle.commands->closed());
  // stop() watches the command channel alone, so the event channel gets its own wait of up to 5 s.
  for (int i = 0; i < 500 && !engine.events->closed(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(engine.events->closed()) << "the event pump learns that the engine has gone";
  EXPECT_EQ(logs.messages(spdlog::level::info), std::vector<std::string>{"engine stopped"});
  // If this command still had an effect, device 2 could appear in the list, which is checked below
  // to hold one device.
  engine.handle.send_command(command::Upsert{pelmo_test::device(2, "127.0.0.2")});
  auto asked = std::chrono::steady_clock::now();
  EXPECT_FALSE(engine.handle.snmp_detail(1));
  EXPECT_FALSE(engine.handle.read_series(1, 0, 5));
  // Both calls share this bound, so a single 2-second wait in either of them would break it.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1500ms) << "no 2-second waits after the engine ended";
  EXPECT_EQ(engine.handle.status_snapshot().size(), 1U) << "the last published list stays";
}
