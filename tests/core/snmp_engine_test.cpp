// SNMP through the running engine: devices with SNMP enabled polled from a
// real snmpd on both loopbacks, their interfaces and rates in the reports,
// the status snapshot and the SNMP detail.
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "engine/start.h"
#include "snmpd.h"
#include "unix_now.h"

using namespace pelmo_core;
using namespace pelmo_core::engine;
using namespace pelmo_core::settings;
using namespace std::chrono_literals;
using pelmo_test::Snmpd;
using pelmo_test::unix_now;

namespace {

// A running engine, stopped at the end of the test.
struct SnmpRunning {
  EventSender events = std::make_shared<Channel<EngineEvent>>();
  EngineHandle handle;

  SnmpRunning() {
    auto started = start(EngineConfig{}, events);
    if (!started) throw std::runtime_error(started.error().to_string());
    handle = *started;
  }
  ~SnmpRunning() {
    handle.send_command(command::Stop{});
    for (int i = 0; i < 500 && !handle.commands->closed(); ++i) std::this_thread::sleep_for(10ms);
  }

  // The next finished poll of `device_id`; none within the limit.
  std::shared_ptr<const snmp::SnmpReport> next_poll(std::uint32_t device_id) {
    auto limit = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < limit) {
      auto e = events->recv_for(100ms);
      if (!e) continue;
      if (auto* p = std::get_if<event::SnmpPolled>(&*e); p && p->device_id == device_id) return p->report;
    }
    return nullptr;
  }

  // The device's snapshot entry once its summary passes `wanted`; none within the limit.
  std::optional<DeviceStatus> status_when(std::uint32_t device_id,
                                          const std::function<bool(const snmp::SnmpSummary&)>& wanted) {
    auto limit = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < limit) {
      for (const auto& s : handle.status_snapshot()) {
        if (s.id == device_id && s.snmp && wanted(*s.snmp)) return s;
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }
};

store::Device snmp_device(std::uint32_t id, const net::SocketAddr& agent, SnmpVersion version) {
  store::Device d;
  d.id = id;
  d.name = "agent";
  d.address = agent.ip;
  d.ping.enabled = false;  // polled whatever its ping state
  d.snmp.enabled = true;
  d.snmp.version = version;
  d.snmp.community = "public";
  d.snmp.port = agent.port;
  d.snmp.interval_s = 900;
  d.snmp.timeout_ms = 1000;
  d.snmp.retries = 1;
  return d;
}

const snmp::SnmpInterface* engine_find_row(const snmp::SnmpReport& r, std::uint32_t index) {
  for (const auto& row : r.interfaces) {
    if (row.index == index) return &row;
  }
  return nullptr;
}

}  // namespace

TEST(SnmpEngine, ADevicePolledTwiceShowsItsInterfacesAndRates) {
  if (!Snmpd::available()) GTEST_SKIP() << "snmpd is not installed";
  Snmpd agent;
  SnmpRunning engine;
  constexpr std::uint32_t kId = 10;
  engine.handle.send_command(command::Upsert{snmp_device(kId, agent.v4(), SnmpVersion::V2c)});
  std::uint64_t before = unix_now();
  engine.handle.send_command(command::PollNow{kId});

  auto first = engine.next_poll(kId);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(first->error, std::nullopt);
  EXPECT_EQ(first->device_id, kId);
  EXPECT_EQ(first->sys_name, "pelmo-test");
  ASSERT_FALSE(first->interfaces.empty());
  const auto* lo = engine_find_row(*first, 1);
  ASSERT_NE(lo, nullptr);
  EXPECT_EQ(lo->descr, "lo");
  EXPECT_EQ(lo->in_bps, std::nullopt);  // nothing to compare the first poll with

  // The second poll has rates against the first; loopback traffic (this
  // test's own) moves lo's 64-bit counters a little.
  engine.handle.send_command(command::PollNow{kId});
  auto second = engine.next_poll(kId);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(second->error, std::nullopt);
  lo = engine_find_row(*second, 1);
  ASSERT_NE(lo, nullptr);
  ASSERT_TRUE(lo->in_bps);
  ASSERT_TRUE(lo->out_bps);
  EXPECT_GE(*lo->in_bps, 0.0);
  EXPECT_TRUE(std::isfinite(*lo->in_bps));
  for (const auto& row : second->interfaces) EXPECT_TRUE(row.in_bps) << row.index;

  // Published with the next tick after the poll.
  auto status = engine.status_when(kId, [&](const snmp::SnmpSummary& s) { return s.polled_at >= before; });
  ASSERT_TRUE(status);
  const snmp::SnmpSummary& s = *status->snmp;
  EXPECT_EQ(s.sys_name, "pelmo-test");
  EXPECT_EQ(s.sys_descr, second->sys_descr);
  EXPECT_EQ(s.interfaces, second->interfaces.size());
  EXPECT_GE(s.interfaces_up, 1u);  // lo
  EXPECT_EQ(s.last_error, std::nullopt);
  EXPECT_TRUE(s.last_poll_ms);
  EXPECT_TRUE(s.sys_uptime_s);

  auto detail = engine.handle.snmp_detail(kId);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->sys_name, "pelmo-test");
  EXPECT_EQ(detail->interfaces.size(), second->interfaces.size());

  const auto& c = *engine.handle.counters;
  EXPECT_GE(c.snmp_cycles.load(), 2u);
  EXPECT_EQ(c.snmp_failures.load(), 0u);
  EXPECT_GE(c.snmp_sent.load(), first->requests + second->requests);
  EXPECT_GE(c.snmp_received.load(), first->requests + second->requests);
}

TEST(SnmpEngine, AnIPv6DeviceOverV1AndAFailedPollKeepsTheGoodReport) {
  if (!Snmpd::available()) GTEST_SKIP() << "snmpd is not installed";
  Snmpd agent;
  SnmpRunning engine;
  constexpr std::uint32_t kId = 11;
  engine.handle.send_command(command::Upsert{snmp_device(kId, agent.v6(), SnmpVersion::V1)});
  engine.handle.send_command(command::PollNow{kId});
  auto good = engine.next_poll(kId);
  ASSERT_NE(good, nullptr);
  ASSERT_EQ(good->error, std::nullopt);
  const auto* lo = engine_find_row(*good, 1);
  ASSERT_NE(lo, nullptr);
  EXPECT_EQ(lo->in_octets, 4294967000u);
  EXPECT_EQ(lo->out_octets, 4294967295u);

  // A wrong community goes unanswered: the poll fails, the summary keeps
  // what the good poll found, and the detail is still the good report.
  auto wrong = snmp_device(kId, agent.v6(), SnmpVersion::V1);
  wrong.snmp.community = "nobody";
  wrong.snmp.timeout_ms = 100;
  engine.handle.send_command(command::Upsert{wrong});
  engine.handle.send_command(command::PollNow{kId});
  auto failed = engine.next_poll(kId);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->error, "no response (1 retries) during system group");

  auto status = engine.status_when(kId, [](const snmp::SnmpSummary& s) { return s.last_error.has_value(); });
  ASSERT_TRUE(status);
  EXPECT_EQ(status->snmp->last_error, failed->error);
  EXPECT_EQ(status->snmp->sys_name, "pelmo-test");
  EXPECT_EQ(status->snmp->interfaces, good->interfaces.size());
  auto detail = engine.handle.snmp_detail(kId);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->error, std::nullopt);
  EXPECT_EQ(detail->interfaces.size(), good->interfaces.size());
  EXPECT_EQ(engine.handle.counters->snmp_failures.load(), 1u);
}
