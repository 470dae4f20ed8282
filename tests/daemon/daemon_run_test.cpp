// The real daemon on a temporary data folder: stored devices are monitored,
// one on loopback comes up, one that a test namespace drops goes down with an
// open outage row, and both series files fill. Across a restart of the daemon
// fixture, stopped or killed, a device still down keeps its outage row.
#include <chrono>
#include <csignal>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "eventually.h"
#include "free_port.h"
#include "http_client.h"
#include "icmp_rights.h"
#include "loopback.h"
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

// Namespace C, where the daemon runs, linked to namespace F, which drops echo
// requests until it is told to answer:
//   C c0 10.77.0.1 --- f0 10.77.0.2 F
struct DroppingPeer {
  static constexpr const char* kAddress = "10.77.0.2";
  Netns c;
  Netns f;

  // Throws when the namespaces cannot be linked.
  DroppingPeer() {
    must(pelmo_test::connect(c, "c0", f, "f0", "02:00:00:00:00:01", "02:00:00:00:00:02"));
    must(c.run("ip addr add 10.77.0.1/24 dev c0"
               " && ip neigh replace 10.77.0.2 lladdr 02:00:00:00:00:02 dev c0 nud permanent"));
    must(f.run("ip addr add 10.77.0.2/24 dev f0"
               " && ip neigh replace 10.77.0.1 lladdr 02:00:00:00:00:01 dev f0 nud permanent"
               " && nft add table inet t"
               " && nft add chain inet t in \"{ type filter hook input priority 0 ; }\""
               " && nft add rule inet t in icmp type echo-request drop"));
  }
  void answer() const { must(f.run("nft delete table inet t")); }

  static void must(const pelmo_test::CommandResult& r) {
    if (r.status != 0) throw std::runtime_error(r.output);
  }
};

// The daemon fixture as a process of its own in namespace `ns`, serving
// `api` on that namespace's loopback.
class FixtureIn {
 public:
  FixtureIn(const Netns& ns, const std::filesystem::path& data, const std::filesystem::path& log)
      : ns_(ns), api_(pelmo_test::loopback(pelmo_test::free_port())) {
    {
      // A child starts in the namespace of the thread that forks it.
      Netns::Inside inside(ns_);
      process_.emplace(std::vector<std::string>{pelmo_test::testd_path(), "--data", data.string(), "--bind",
                                                to_string(api_)},
                       log);
    }
    serving_ = process_->wait_for_output("API on http://" + to_string(api_));
  }

  bool serving() const { return serving_; }
  std::string output() const { return process_->output(); }
  int stop() { return process_->stop(); }
  // SIGKILL: no step of the daemon runs after it.
  void kill() {
    ::kill(process_->pid(), SIGKILL);
    EXPECT_TRUE(process_->wait_exit(30));
  }

  // The answer's JSON when it is 200, else none.
  std::optional<nlohmann::json> call(const std::string& method, const std::string& target, std::string body = {}) {
    Netns::Inside inside(ns_);
    pelmo_test::HttpRequest request{method, target, {}, std::move(body), {}, true};
    if (!request.body.empty()) request.headers.emplace_back("Content-Type", "application/json");
    auto answer = pelmo_test::fetch(api_, request);
    if (!answer || (answer->status != 200 && answer->status != 204)) return std::nullopt;
    return answer->body.empty() ? nlohmann::json() : nlohmann::json::parse(answer->body);
  }

  // The device's state as the engine last published it, or none.
  std::optional<std::string> state_of(store::Id32 id) {
    auto device = call("GET", "/api/devices/" + std::to_string(id));
    if (!device || (*device)["status"].is_null()) return std::nullopt;
    return (*device)["status"]["state"].get<std::string>();
  }

  // Whether the event pump has handled the device's change to down: it logs
  // the fault after the outage row, which may come after the snapshot shows
  // the state.
  bool handled_down(store::Id32 id) const {
    return output().find("fault: device " + std::to_string(id) + " is down") != std::string::npos;
  }

  // The device's outage rows, oldest first.
  std::vector<nlohmann::json> outages_of(store::Id32 id) {
    std::vector<nlohmann::json> rows;
    auto events = call("GET", "/api/events?limit=100");
    if (!events) return rows;
    for (const auto& row : *events) {
      if (row["device_id"] == id) rows.insert(rows.begin(), row);
    }
    return rows;
  }

 private:
  const Netns& ns_;
  pelmo_core::net::SocketAddr api_;
  std::optional<pelmo_test::ChildProcess> process_;
  bool serving_ = false;
};

constexpr const char* kNote = "on it, ticket 42";

// Runs the fixture until device 2 (unreachable) is down, acknowledges its
// outage with kNote and ends the run with `end`; the outage's id.
std::int64_t acknowledged_outage(const DroppingPeer& peer, const std::filesystem::path& data,
                                 const std::filesystem::path& log, void (*end)(FixtureIn&)) {
  FixtureIn daemon(peer.c, data, log);
  EXPECT_TRUE(daemon.serving()) << daemon.output();
  EXPECT_TRUE(eventually([&] { return daemon.handled_down(2); }, kLimit)) << daemon.output();
  std::vector<nlohmann::json> rows = daemon.outages_of(2);
  if (rows.size() != 1) {
    ADD_FAILURE() << "outages of device 2 before the restart: " << nlohmann::json(rows).dump();
    return 0;
  }
  const std::int64_t id = rows[0]["id"].get<std::int64_t>();
  EXPECT_TRUE(daemon.call("POST", "/api/events/" + std::to_string(id) + "/ack",
                          nlohmann::json{{"note", kNote}}.dump()));
  end(daemon);
  return id;
}

}  // namespace

TEST(DaemonRun, ALoopbackDeviceComesUpAndItsSeriesFills) {
  if (auto why = pelmo_test::icmp_unavailable()) GTEST_SKIP() << *why;
  pelmo_test::TempDir tmp;
  store_devices(tmp / "Pelmo", {"127.0.0.1"});
  auto state = start(options_for(tmp / "Pelmo"));
  ASSERT_TRUE(state) << state.error().to_string();

  bool up = eventually([&] { return state_of(*state, 1) == PingState::Up; });
  EXPECT_TRUE(up);
  EXPECT_TRUE(std::filesystem::exists(pelmo_core::series::series_path(tmp / "Pelmo", 1)));
  EXPECT_TRUE(eventually([&] {
    auto points = raw_points(*state, 1);
    return std::count_if(points.begin(), points.end(), [](const auto& p) { return p.rtt_ms.has_value(); }) >= 2;
  }));
  EXPECT_TRUE(open_outages(*state).empty());
}

TEST(DaemonRun, ADeviceThatCannotBeReachedGoesDownWithAnOpenOutage) {
  if (auto why = pelmo_test::netns_unavailable().or_else(pelmo_test::raw_icmp_unavailable)) GTEST_SKIP() << *why;
  DroppingPeer peer;
  Netns& c = peer.c;

  pelmo_test::TempDir tmp;
  store_devices(tmp / "Pelmo", {"127.0.0.1", DroppingPeer::kAddress});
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

// Device 1 answers on loopback, device 2 never: its outage, acknowledged with a
// note, is the same open row after the restart, and no second row comes.
TEST(DaemonRun, AnOutageOutlivesARestartWithItsAcknowledgement) {
  if (auto why = pelmo_test::netns_unavailable().or_else(pelmo_test::raw_icmp_unavailable)) GTEST_SKIP() << *why;
  struct Case {
    const char* name;
    void (*end)(FixtureIn&);
  };
  const Case cases[] = {
      {"stopped", [](FixtureIn& d) { EXPECT_EQ(d.stop(), 0) << d.output(); }},
      {"killed", [](FixtureIn& d) { d.kill(); }},
  };
  DroppingPeer peer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pelmo_test::TempDir tmp;
    const std::filesystem::path data = tmp / "Pelmo";
    store_devices(data, {"127.0.0.1", DroppingPeer::kAddress});
    const std::int64_t outage = acknowledged_outage(peer, data, tmp / "first.log", c.end);
    ASSERT_NE(outage, 0);

    FixtureIn again(peer.c, data, tmp / "second.log");
    ASSERT_TRUE(again.serving()) << again.output();
    // Both devices settled in the new run: device 2 went through suspect to
    // down again, and the pump has handled that (a second row would be there).
    ASSERT_TRUE(eventually([&] { return again.state_of(1) == "up" && again.handled_down(2); }, kLimit))
        << again.output();
    std::vector<nlohmann::json> rows = again.outages_of(2);
    ASSERT_EQ(rows.size(), 1U) << nlohmann::json(rows).dump();
    EXPECT_EQ(rows[0]["id"], outage);
    EXPECT_TRUE(rows[0]["ended_at"].is_null());
    EXPECT_EQ(rows[0]["acknowledged"], true);
    EXPECT_EQ(rows[0]["ack_note"], kNote);
    EXPECT_TRUE(again.outages_of(1).empty());
  }
}

// After the restart the device stays suspect for a while (a long count of
// failures before down), then answers: its outage stays open while it is
// suspect, and ends once it is up.
TEST(DaemonRun, AnOutageLeftOpenEndsWhenTheDeviceAnswersAfterTheRestart) {
  if (auto why = pelmo_test::netns_unavailable().or_else(pelmo_test::raw_icmp_unavailable)) GTEST_SKIP() << *why;
  DroppingPeer peer;
  pelmo_test::TempDir tmp;
  const std::filesystem::path data = tmp / "Pelmo";
  store_devices(data, {"127.0.0.1", DroppingPeer::kAddress});
  const std::int64_t outage =
      acknowledged_outage(peer, data, tmp / "first.log", [](FixtureIn& d) { EXPECT_EQ(d.stop(), 0) << d.output(); });
  ASSERT_NE(outage, 0);
  {
    auto db = store::open(data / "pelmo.sqlite");
    ASSERT_TRUE(db) << db.error().message();
    store::DeviceInput input;
    input.name = DroppingPeer::kAddress;
    input.address = DroppingPeer::kAddress;
    input.ping = {true, 100, 200, 250, 2};
    ASSERT_TRUE(store::update_device(*db, 2, input).value());
  }

  FixtureIn again(peer.c, data, tmp / "second.log");
  ASSERT_TRUE(again.serving()) << again.output();
  ASSERT_TRUE(eventually([&] { return again.state_of(2) == "suspect"; }, kLimit)) << again.output();
  std::vector<nlohmann::json> rows = again.outages_of(2);
  ASSERT_EQ(rows.size(), 1U) << nlohmann::json(rows).dump();
  EXPECT_TRUE(rows[0]["ended_at"].is_null());

  const store::Time answering = pelmo_core::unix_now();
  peer.answer();
  ASSERT_TRUE(eventually([&] { return again.state_of(2) == "up"; }, kLimit)) << again.output();
  ASSERT_TRUE(eventually(
      [&] {
        auto now = again.outages_of(2);
        return !now.empty() && !now[0]["ended_at"].is_null();
      },
      kLimit));
  rows = again.outages_of(2);
  ASSERT_EQ(rows.size(), 1U) << nlohmann::json(rows).dump();
  EXPECT_EQ(rows[0]["id"], outage);
  EXPECT_GE(rows[0]["ended_at"].get<store::Time>(), answering);
  EXPECT_EQ(rows[0]["ack_note"], kNote);
  EXPECT_NE(again.output().find("ended outage " + std::to_string(outage) + " of device 2, left open by an earlier run"),
            std::string::npos)
      << again.output();
}
