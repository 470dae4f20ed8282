// The poller over real UDP sockets: against Debian's snmpd on both loopbacks
// (v1 and v2c, GetNext and GetBulk) and against a small agent of the test's
// own for silence, strangers and error statuses.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "snmp/poll.h"
#include "snmp_driver.h"
#include "snmp_fake_agent.h"
#include "snmpd.h"

using namespace pelmo_core;
using namespace pelmo_core::snmp;
using namespace std::chrono_literals;
using pelmo_test::FakeAgent;
using pelmo_test::PollDriver;
using pelmo_test::Snmpd;

namespace {

// Retries count the resends after the first datagram, so the default of 1 means at most two
// datagrams for a request. interval_s is not set here; a test that depends on it has to set it
// itself.
settings::SnmpSettings snmp_settings(settings::SnmpVersion version, std::uint16_t port, std::uint8_t retries = 1,
                              std::uint32_t timeout_ms = 1000) {
  settings::SnmpSettings s;
  s.enabled = true;
  s.version = version;
  s.community = "public";
  s.port = port;
  s.timeout_ms = timeout_ms;
  s.retries = retries;
  return s;
}

// Returns a pointer into the report's own vector, valid only while that report lives and its rows
// are not changed. No match gives nullptr, which callers assert against before use.
const SnmpInterface* find_row(const SnmpReport& r, std::uint32_t index) {
  for (const auto& row : r.interfaces) {
    if (row.index == index) return &row;
  }
  return nullptr;
}

// Rounds up with whole numbers: 10 over 10 is 19 / 10 = 1, and 11 over 10 is 20 / 10 = 2. b must
// not be zero, and a + b - 1 must fit in 32 bits.
std::uint32_t ceil_div(std::uint32_t a, std::uint32_t b) { return (a + b - 1) / b; }

// One snmpd serves all tests of this fixture, so they must leave it as they found it. A test that
// restarts its agent makes its own.
class SnmpAgentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without snmpd the pointer stays null, and SetUp turns that into a skip.
    if (Snmpd::available()) agent_ = std::make_unique<Snmpd>();
  }
  static void TearDownTestSuite() { agent_.reset(); }
  void SetUp() override {
    // A skip raised in SetUp keeps the test body from running, so the bodies can use agent_
    // without checking it.
    if (!agent_) GTEST_SKIP() << "snmpd is not installed";
  }

  static std::unique_ptr<Snmpd> agent_;
};

std::unique_ptr<Snmpd> SnmpAgentTest::agent_;

}  // namespace

TEST_F(SnmpAgentTest, V2cWalksWithGetBulkOverIPv4) {
  auto poller = poll::Poller::create();
  ASSERT_TRUE(poller);
  PollDriver driver;
  auto run = driver.run(*poller, 1, agent_->v4(), snmp_settings(settings::SnmpVersion::V2c, agent_->port()));
  const SnmpReport& r = run.report;
  // Stops here on a failed poll, since the fields below would then only add misleading failures.
  ASSERT_EQ(r.error, std::nullopt);
  EXPECT_EQ(r.sys_name, "pelmo-test");
  ASSERT_TRUE(r.sys_descr);
  EXPECT_FALSE(r.sys_descr->empty());
  ASSERT_TRUE(r.sys_object_id);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. The final dot keeps a longer number such as 80720 from matching.
  EXPECT_EQ(r.sys_object_id->rfind("1.3.6.1.4.1.8072.", 0), 0u) << *r.sys_object_id;
  EXPECT_TRUE(r.sys_uptime_ticks);
  ASSERT_FALSE(r.interfaces.empty());
  const SnmpInterface* lo = find_row(r, 1);
  ASSERT_NE(lo, nullptr);
  EXPECT_EQ(lo->descr, "lo");
  EXPECT_EQ(lo->name, "lo");
  EXPECT_EQ(lo->if_type, 24u);  // softwareLoopback
  EXPECT_TRUE(lo->admin_up);
  EXPECT_TRUE(lo->oper_up);
  EXPECT_EQ(lo->in_octets_bits, 64);  // ifHCInOctets replaced the overridden 32-bit counter
  // Every row has a description from ifTable and a name from ifXTable.
  for (const auto& row : r.interfaces) {
    EXPECT_FALSE(row.descr.empty()) << row.index;
    EXPECT_TRUE(row.name) << row.index;
  }
  // One GetRequest, and per table one GetBulk for every ten rows and the end.
  auto rows = static_cast<std::uint32_t>(r.interfaces.size());
  // The end of the table takes a place like a row: with 9 rows ceil_div(10, 10) is 1 and the total
  // is 3 requests, with 10 rows it is 2 and the total is 5.
  EXPECT_EQ(r.requests, 1 + 2 * ceil_div(rows + 1, 10));
  // Equal counts show that nothing was sent twice.
  EXPECT_EQ(run.datagrams, r.requests);
  EXPECT_EQ(r.retries, 0u);
}

TEST_F(SnmpAgentTest, V1WalksWithGetNextOverIPv6) {
  auto poller = poll::Poller::create();
  ASSERT_TRUE(poller);
  PollDriver driver(true);
  auto run = driver.run(*poller, 2, agent_->v6(), snmp_settings(settings::SnmpVersion::V1, agent_->port()));
  const SnmpReport& r = run.report;
  ASSERT_EQ(r.error, std::nullopt);
  EXPECT_EQ(r.sys_name, "pelmo-test");
  const SnmpInterface* lo = find_row(r, 1);
  ASSERT_NE(lo, nullptr);
  // v1 has no Counter64: the octets are the 32-bit counters, just below 2^32.
  EXPECT_EQ(lo->in_octets, 4294967000u);
  EXPECT_EQ(lo->out_octets, 4294967295u);
  EXPECT_EQ(lo->in_octets_bits, 32);
  EXPECT_EQ(lo->speed_bps, 10000000u);
  auto rows = static_cast<std::uint32_t>(r.interfaces.size());
  // GetNext brings one row at a time, and one more request per table finds its end: 3 rows make 1
  // + 2 * 4 = 9 requests.
  EXPECT_EQ(r.requests, 1 + 2 * (rows + 1));
}

TEST_F(SnmpAgentTest, AWrongCommunityIsSilence) {
  auto poller = poll::Poller::create();
  ASSERT_TRUE(poller);
  PollDriver driver;
  // The short timeout keeps the test quick, as it has to wait in vain for both datagrams.
  auto s = snmp_settings(settings::SnmpVersion::V2c, agent_->port(), 1, 100);
  s.community = "not-this-one";
  auto run = driver.run(*poller, 3, agent_->v4(), s);
  EXPECT_EQ(run.report.error, "no response (1 retries) during system group");
  EXPECT_EQ(run.report.retries, 1u);
  EXPECT_EQ(run.datagrams, 2u);
}

TEST(SnmpAgentRestart, RatesNeverSpanAnAgentRestart) {
  // The check must come before the agent is constructed on the next line.
  if (!Snmpd::available()) GTEST_SKIP() << "snmpd is not installed";
  Snmpd agent;
  auto poller = poll::Poller::create();
  ASSERT_TRUE(poller);
  PollDriver driver;
  // v1 is needed here: it reads the 32-bit counters, which the configuration overrides. A v2c poll
  // would take the 64-bit ones, which really move.
  auto s = snmp_settings(settings::SnmpVersion::V1, agent.port());
  PollHistory history;
  // The history carries one poll's counters to the next, which is what a rate is computed from.
  // The error is checked with EXPECT because ASSERT cannot be used in a lambda that returns a
  // value, and before the report is moved away.
  auto poll_once = [&] {
    auto run = driver.run(*poller, 4, agent.v4(), s);
    EXPECT_EQ(run.report.error, std::nullopt);
    return apply_report(history, std::move(run.report), std::chrono::steady_clock::now(),
                        std::chrono::system_clock::now());
  };
  // The first poll only lays down the baseline, so its result is dropped.
  poll_once();
  auto second = poll_once();
  const SnmpInterface* lo = find_row(*second, 1);
  ASSERT_NE(lo, nullptr);
  // Zero is a measured rate, unlike the absent one expected after the restart.
  EXPECT_EQ(lo->in_bps, 0.0);  // the overridden counter stood still

  // The agent starts again with the counter a little higher: without noticing
  // the restart (its sysUpTime started over) this would read as traffic.
  auto config = Snmpd::default_config();
  config.push_back("override 1.3.6.1.2.1.2.2.1.10.1 counter 4294967295");
  // Removes the old override by its exact text, leaving one line for this counter. If the default
  // line were worded differently, nothing would be erased and both would stay. The new value is
  // 295 octets higher.
  std::erase(config, std::string("override 1.3.6.1.2.1.2.2.1.10.1 counter 4294967000"));
  // The settings still hold the port read before the restart, so the next poll relies on the agent
  // returning on the same port.
  agent.restart(config);
  auto third = poll_once();
  ASSERT_TRUE(third->sys_uptime_ticks);
  lo = find_row(*third, 1);
  ASSERT_NE(lo, nullptr);
  // Shows that the new configuration was really read, so the absent rates below are not due to a
  // stale answer.
  EXPECT_EQ(lo->in_octets, 4294967295u);
  EXPECT_EQ(lo->in_bps, std::nullopt);
  // This counter's configuration was left alone, yet its rate is withheld too: a restart voids the
  // comparison for both directions.
  EXPECT_EQ(lo->out_bps, std::nullopt);
}

TEST(SnmpFakeAgent, ASilentAgentGetsTheSameDatagramThreeTimes) {
  FakeAgent agent;
  // Returning no message makes the agent stay silent while it still records what it received.
  agent.respond_with([](const ber::SnmpMessage&) { return std::nullopt; });
  std::vector<ber::SnmpMessage> seen;
  auto poller = poll::Poller::create();
  ASSERT_TRUE(poller);
  PollDriver driver;
  auto run = driver.run(*poller, 5, agent.address(), snmp_settings(settings::SnmpVersion::V2c, agent.address().port, 2, 100),
                        [&] {
                          agent.serve();
                          // last_request is read after serve, which takes the datagram in; the
                          // copy is kept because the next datagram replaces it.
                          seen.push_back(*agent.last_request());
                        });
  EXPECT_EQ(run.report.error, "no response (2 retries) during system group");
  EXPECT_EQ(run.report.retries, 2u);
  // A resend is not a new request: one request and two retries add up to the three datagrams the
  // agent counts.
  EXPECT_EQ(run.report.requests, 1u);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(agent.requests(), 3);
  // Whole messages are compared, so a resend with a fresh request id would fail here.
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[1], seen[2]);
}

TEST(SnmpFakeAgent, StrangersAreNotHeardTheDeviceIsFromAnyPort) {
  // An agent on another address answers first, with an error status: were it
  // heard, the poll would end with "genErr (index 1)". Then the device's own
  // answer comes from another port of its address, as an agent behind a proxy
  // or with several addresses may send it, and is taken.
  FakeAgent device;
  device.mib().add_system_group();
  device.mib().add_interface(1, "lo", "lo", 1, 2);
  FakeAgent other_port;
  FakeAgent other_address(pelmo_core::net::IpAddr::v4(127, 0, 0, 2));
  auto poller = poll::Poller::create();
  ASSERT_TRUE(poller);
  PollDriver driver;
  int strangers = 0;
  auto run = driver.run(*poller, 6, device.address(), snmp_settings(settings::SnmpVersion::V2c, device.address().port), [&] {
    ber::SnmpMessage request;
    // The device only hands over the request and stays silent, which leaves the test free to
    // choose the socket that answers. The handler refers to this call's local request, so it is
    // set anew each time before serve runs.
    device.respond_with([&](const ber::SnmpMessage& m) {
      request = m;
      return std::nullopt;
    });
    device.serve();
    // Version, community and request id are copied from the request, so the sender's address is
    // the only thing that marks this answer as foreign.
    ber::SnmpMessage forged;
    forged.version = request.version;
    forged.community = request.community;
    forged.pdu_type = ber::PduType::Response;
    forged.request_id = request.request_id;
    forged.error_status = 5;
    forged.error_index = 1;
    ber::Bytes bytes;
    ber::encode_message(forged, bytes);
    // The order matters: the forged answer has to arrive while the request is still open, hence
    // before the good one.
    other_address.send_raw(bytes, driver.local());
    strangers += 1;
    ber::Bytes good;
    ber::encode_message(device.mib().answer(request), good);
    other_port.send_raw(good, driver.local());
  });
  EXPECT_EQ(run.report.error, std::nullopt);
  EXPECT_EQ(run.report.sys_name, "fake-agent");
  EXPECT_EQ(run.report.interfaces.size(), 1u);
  // One forged answer went out for each request, so all of them were put to the test, not just the
  // first.
  EXPECT_EQ(strangers, static_cast<int>(run.report.requests));
  EXPECT_EQ(run.report.retries, 0u) << "every answer from the other port was taken at once";
}

TEST(SnmpFakeAgent, AnErrorStatusEndsThePoll) {
  FakeAgent agent(true);
  agent.mib().add_system_group();
  agent.respond_with([&](const ber::SnmpMessage& m) {
    ber::SnmpMessage r = agent.mib().answer(m);
    // The GetRequest is answered properly and only the table walk gets the error. The bindings
    // stay as they were, so it is the status alone that ends the poll.
    if (m.pdu_type == ber::PduType::GetBulkRequest) {
      r.error_status = 5;
      r.error_index = 2;
    }
    return r;
  });
  auto poller = poll::Poller::create();
  ASSERT_TRUE(poller);
  PollDriver driver(true);
  auto run = driver.run(*poller, 7, agent.address(), snmp_settings(settings::SnmpVersion::V2c, agent.address().port),
                        [&] { agent.serve(); });
  EXPECT_EQ(run.report.error, "genErr (index 2)");
  // What was read before the error stays in the report.
  EXPECT_EQ(run.report.sys_name, "fake-agent");
  // The GetRequest and the first GetBulk; neither a retry nor the second table follows the error.
  EXPECT_EQ(run.report.requests, 2u);
}
