// The real daemon on a temporary data folder: stored devices are monitored,
// one on loopback comes up, one that a test namespace drops goes down with an
// open outage row, and both series files fill.
#include <chrono>

#include <gtest/gtest.h>

#include "eventually.h"
#include "icmp_rights.h"
#include "netns.h"
#include "series/series_store.h"
#include "server/start.h"
#include "base/unix_time.h"
#include "store/devices_maps.h"
#include "store/events_settings.h"
#include "store/open.h"
#include "temp_dir.h"

using namespace pelmod::server;
using namespace std::chrono_literals;
namespace engine = pelmo_core::engine;
namespace store = pelmo_core::store;
using engine::PingState;
using pelmo_test::eventually;
using pelmo_test::icmp_unusable;
using pelmo_test::Netns;

namespace {

constexpr auto kLimit = 20s;  // how long a state may take to show, far beyond its few pings


// Stores fast-pinging devices at the given addresses (ids 1, 2, ...).
void store_devices(const std::filesystem::path& data, const std::vector<const char*>& addresses) {
  std::filesystem::create_directories(data);
  auto db = store::open(data / "pelmo.sqlite");
  ASSERT_TRUE(db) << db.error().message();
  for (const char* address : addresses) {
    store::DeviceInput input;
    input.name = address;
    input.address = address;
    input.ping = {true, 100, 200, 3, 2};
    ASSERT_TRUE(store::insert_device(*db, input));
  }
}

ServerOptions options_for(const std::filesystem::path& data) {
  ServerOptions options;
  options.data_dir = data;
  options.tiers = pelmo_core::series::desktop_tiers();
  options.drain_before_wait = true;
  options.bind = pelmo_core::net::parse_socket_addr("127.0.0.1:4178").value();
  return options;
}

std::optional<PingState> state_of(const AppState& state, store::Id32 id) {
  for (const engine::DeviceStatus& status : state.engine.status_snapshot()) {
    if (status.id == id) return status.state;
  }
  return std::nullopt;
}

// The raw tier's points so far; none before the file holds any.
std::vector<pelmo_core::series::SeriesPoint> raw_points(const AppState& state, store::Id32 id) {
  auto read = state.engine.read_series(id, 0, 3600);
  return read ? read->points : std::vector<pelmo_core::series::SeriesPoint>{};
}

std::vector<store::Event> open_outages(const AppState& state) {
  auto db = state.store->lock();
  auto events = store::list_events(**db, true, std::nullopt, 100);
  EXPECT_TRUE(events);
  return events ? *events : std::vector<store::Event>{};
}

}  // namespace

TEST(DaemonRun, ALoopbackDeviceComesUpAndItsSeriesFills) {
  if (auto why = pelmo_test::icmp_unavailable()) GTEST_SKIP() << *why;
  pelmo_test::TempDir tmp;
  store_devices(tmp / "Pelmo", {"127.0.0.1"});
  auto state = start(options_for(tmp / "Pelmo"));
  ASSERT_TRUE(state) << state.error().to_string();

  bool up = eventually([&] { return state_of(*state, 1) == PingState::Up || icmp_unusable(*state); });
  if (icmp_unusable(*state)) GTEST_SKIP() << "this process may not open ICMP sockets";
  EXPECT_TRUE(up);
  EXPECT_TRUE(std::filesystem::exists(pelmo_core::series::series_path(tmp / "Pelmo", 1)));
  EXPECT_TRUE(eventually([&] {
    auto points = raw_points(*state, 1);
    return std::count_if(points.begin(), points.end(), [](const auto& p) { return p.rtt_ms.has_value(); }) >= 2;
  }));
  EXPECT_TRUE(open_outages(*state).empty());
}

// The daemon's engine runs in namespace C; the target namespace F drops echoes:
//   C c0 10.77.0.1 --- f0 10.77.0.2 F (drops echo requests)
TEST(DaemonRun, ADeviceThatCannotBeReachedGoesDownWithAnOpenOutage) {
  if (auto why = pelmo_test::netns_unavailable()) GTEST_SKIP() << *why;
  Netns c;
  Netns f;
  auto must = [](const pelmo_test::CommandResult& r) { ASSERT_EQ(r.status, 0) << r.output; };
  must(pelmo_test::connect(c, "c0", f, "f0", "02:00:00:00:00:01", "02:00:00:00:00:02"));
  must(c.run("ip addr add 10.77.0.1/24 dev c0"
             " && ip neigh replace 10.77.0.2 lladdr 02:00:00:00:00:02 dev c0 nud permanent"));
  must(f.run("ip addr add 10.77.0.2/24 dev f0"
             " && ip neigh replace 10.77.0.1 lladdr 02:00:00:00:00:01 dev f0 nud permanent"
             " && nft add table inet t"
             " && nft add chain inet t in \"{ type filter hook input priority 0 ; }\""
             " && nft add rule inet t in icmp type echo-request drop"));

  pelmo_test::TempDir tmp;
  store_devices(tmp / "Pelmo", {"127.0.0.1", "10.77.0.2"});
  std::optional<pelmo_core::Result<AppState>> started;
  {
    // The engine's threads and sockets belong to the namespace they start in.
    Netns::Inside inside(c);
    started = start(options_for(tmp / "Pelmo"));
  }
  ASSERT_TRUE(*started) << started->error().to_string();
  AppState& state = **started;
  BroadcastReceiver rx = state.events.subscribe();

  EXPECT_TRUE(eventually([&] { return state_of(state, 1) == PingState::Up; }));
  ASSERT_TRUE(eventually([&] { return state_of(state, 2) == PingState::Down; }));

  // The event pump writes the outage row after the snapshot shows the state.
  std::vector<store::Event> open;
  EXPECT_TRUE(eventually([&] { return !(open = open_outages(state)).empty(); }, kLimit));
  ASSERT_EQ(open.size(), 1U);
  EXPECT_EQ(open[0].device_id, 2U);
  EXPECT_FALSE(open[0].ended_at);
  EXPECT_LE(open[0].started_at, pelmo_core::unix_now());

  // Its "status_changed" carried the outage row's id.
  std::string expected_id = R"("event_id":)" + std::to_string(open[0].id);
  bool announced = false;
  auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (!announced && std::chrono::steady_clock::now() < deadline) {
    auto got = rx.recv_for(100ms);
    if (got.status != BroadcastReceiver::Status::Message) continue;
    const std::string& text = *got.text;
    announced = text.find(R"("type":"status_changed")") != std::string::npos &&
                text.find(R"("id":2,"to":"down")") != std::string::npos &&
                text.find(expected_id) != std::string::npos;
  }
  EXPECT_TRUE(announced);

  // Its series records the losses.
  EXPECT_TRUE(eventually([&] {
    auto points = raw_points(state, 2);
    return std::count_if(points.begin(), points.end(), [](const auto& p) { return p.loss_pct == 100.0F; }) >= 2;
  }));
}
