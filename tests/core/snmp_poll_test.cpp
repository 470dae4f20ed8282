// The poller without sockets: requests go to an in-process agent table or to
// answers the test writes, and the poller's outcomes are checked step by step.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "snmp/poll.h"
#include "snmp_fake_agent.h"

using namespace pelmo_core;
using namespace pelmo_core::snmp;
using namespace pelmo_core::snmp::poll;
using namespace std::chrono_literals;
using ber::Oid;
using pelmo_test::FakeMib;

namespace {

// The address is only a value to compare against: the tests hand datagrams to the poller directly,
// so nothing listens on this port.
const net::SocketAddr kAgent{net::IpAddr::v4(127, 0, 0, 1), 16161};
// The poller is told the time with each call, so the tests move a made-up clock forward from here
// and can expect exact durations without sleeping.
const Instant kT0 = Instant{} + 1000s;
constexpr std::uint32_t kDevice = 7;

// `retries` counts the sendings after the first one. With the default 2 and a 500 ms timeout, an
// unanswered request goes out at 0, 500 and 1000 ms and is given up at 1500 ms.
settings::SnmpSettings poll_snmp_settings(settings::SnmpVersion version, std::uint8_t retries = 2) {
  settings::SnmpSettings s;
  s.enabled = true;
  s.version = version;
  s.community = "public";
  s.port = kAgent.port;
  s.timeout_ms = 500;
  s.retries = retries;
  return s;
}

// Goes through the real decoder, so what the tests check is what would go out on the wire and not
// the poller's own state.
ber::SnmpMessage decoded(const SnmpRequest& r) {
  auto m = ber::decode_message(r.datagram);
  EXPECT_TRUE(m);
  return *m;
}

ber::Bytes encoded(const ber::SnmpMessage& m) {
  ber::Bytes out;
  ber::encode_message(m, out);
  return out;
}

// An agent's answer built by the test: a Response to `request` with `binds`.
ber::SnmpMessage response(const ber::SnmpMessage& request, std::vector<ber::VarBind> binds,
                          std::int32_t status = 0, std::int32_t index = 0) {
  // Version, community and request id are taken over from the request. The id matters most: the
  // poller finds the request in flight by it, and an answer with another id is dropped.
  ber::SnmpMessage r;
  r.version = request.version;
  r.community = request.community;
  r.pdu_type = ber::PduType::Response;
  r.request_id = request.request_id;
  r.error_status = status;
  r.error_index = index;
  r.varbinds = std::move(binds);
  return r;
}

// The first number of each interface is its octets in, the second its octets out. The 5000000000
// of eth0 is above the 32-bit maximum of 4294967295, so a report built from the 32-bit counter
// would show a different value.
FakeMib three_interfaces() {
  FakeMib mib;
  mib.add_system_group();
  mib.add_interface(1, "lo", "lo", 1000, 2000);
  mib.add_interface(2, "eth0", "eth0", 5000000000ULL, 7000);
  mib.add_interface(3, "eth1", "eth1", 0, 0);
  // Something after both tables, so that the walks leave their subtrees.
  mib.set(Oid{1, 3, 6, 1, 2, 1, 31, 1, 1, 1, 19, 1}, ber::TimeTicks{0});
  // Arc 4 sorts after ifTable's 2, so a step past the last ifTable row finds a later OID instead
  // of the end of the view. The entry in column 19 does the same after ifXTable's last walked
  // column, 18.
  mib.set(Oid{1, 3, 6, 1, 2, 1, 4, 1, 0}, ber::Integer{2});
  return mib;
}

// The column OID that `oid` (a column or one of its rows) belongs to.
Oid column_of(const Oid& oid) {
  // An ifTable column has 10 arcs, an ifXTable column 11, because the entry's own prefix is one
  // arc longer. So 1.3.6.1.2.1.2.2.1.16.3 is cut to its first 10 arcs and gives column 16. The OID
  // must be at least that long, as those in walk requests are.
  const Oid if_x_entry{1, 3, 6, 1, 2, 1, 31, 1, 1, 1};
  std::size_t arcs = oid.starts_with(if_x_entry) ? if_x_entry.arcs.size() + 1 : 10;
  return Oid(std::vector<std::uint32_t>(oid.arcs.begin(), oid.arcs.begin() + static_cast<std::ptrdiff_t>(arcs)));
}

// The requests are kept decoded and in the order sent. `report` keeps its default values if the
// job did not finish.
struct Walk {
  std::vector<ber::SnmpMessage> requests;
  SnmpReport report;
};

// Runs one job against `answer` until it finishes.
Walk run(Poller& poller, const settings::SnmpSettings& s,
         const std::function<ber::SnmpMessage(const ber::SnmpMessage&)>& answer) {
  // Each answer arrives 10 ms after its request, so a job's duration is ten times its request
  // count. No timeout is ever delivered here, so jobs run this way have no retransmissions.
  Walk w;
  Instant now = kT0;
  auto first = poller.start_job(kDevice, kAgent, s, now);
  EXPECT_TRUE(first);
  PollOutcome outcome = *first;
  while (auto* req = std::get_if<SnmpRequest>(&outcome)) {
    EXPECT_EQ(req->target, kAgent);
    w.requests.push_back(decoded(*req));
    // Twice the poller's own limit of 10000 requests per job. A poller that never finishes leaves
    // the loop here with a request as its outcome, and the check for a report below then fails
    // instead of the test hanging.
    if (w.requests.size() > 20000) break;
    now += 10ms;
    // This assignment replaces the value `req` points into, so the answer is built from the stored
    // copy and `req` is fetched anew by the loop condition.
    outcome = poller.on_datagram(encoded(answer(w.requests.back())), kAgent, now);
  }
  // GoogleTest's fatal assertions need a function returning void, hence the non-fatal check
  // followed by a test of the pointer.
  auto* report = std::get_if<SnmpReport>(&outcome);
  EXPECT_NE(report, nullptr);
  if (report) w.report = *report;
  return w;
}

Walk run(Poller& poller, const settings::SnmpSettings& s, const FakeMib& mib) {
  return run(poller, s, [&](const ber::SnmpMessage& m) { return mib.answer(m); });
}

}  // namespace

TEST(SnmpPoll, V2cWalkTakesOneGetAndOneBulkPerTable) {
  // The number is the id before the first one used: the requests below carry 101, 102 and 103.
  Poller poller(100);
  FakeMib mib = three_interfaces();
  Walk w = run(poller, poll_snmp_settings(settings::SnmpVersion::V2c), mib);

  // One GetRequest for the system group and one GetBulkRequest for each of the two tables. Three
  // rows fit in the ten asked for, so the same answer also shows where each table ends.
  ASSERT_EQ(w.requests.size(), 3u);
  EXPECT_EQ(w.requests[0].pdu_type, ber::PduType::GetRequest);
  ASSERT_EQ(w.requests[0].varbinds.size(), 6u);
  EXPECT_EQ(w.requests[0].varbinds[0].oid, (Oid{1, 3, 6, 1, 2, 1, 1, 1, 0}));
  EXPECT_EQ(w.requests[0].varbinds[5].oid, (Oid{1, 3, 6, 1, 2, 1, 1, 6, 0}));
  EXPECT_EQ(w.requests[0].varbinds[0].value, ber::SnmpValue(ber::Null{}));
  EXPECT_EQ(w.requests[1].pdu_type, ber::PduType::GetBulkRequest);
  ASSERT_EQ(w.requests[1].varbinds.size(), 9u);
  // A GetBulkRequest has non-repeaters and max-repetitions where other PDUs have the error status
  // and index. The values 0 and 10 therefore mean that every column repeats, for up to ten rows.
  EXPECT_EQ(w.requests[1].error_status, 0);
  EXPECT_EQ(w.requests[1].error_index, 10);
  EXPECT_EQ(w.requests[1].varbinds[6].oid, (Oid{1, 3, 6, 1, 2, 1, 2, 2, 1, 16}));
  EXPECT_EQ(w.requests[2].pdu_type, ber::PduType::GetBulkRequest);
  EXPECT_EQ(w.requests[2].varbinds.size(), 5u);
  for (std::size_t i = 0; i < w.requests.size(); ++i) {
    EXPECT_EQ(w.requests[i].request_id, static_cast<std::int32_t>(101 + i));
    // The version on the wire is one less than its name suggests: 1 stands for v2c and 0 for v1.
    EXPECT_EQ(w.requests[i].version, 1);
    EXPECT_EQ(w.requests[i].community, (ber::Bytes{'p', 'u', 'b', 'l', 'i', 'c'}));
  }

  const SnmpReport& r = w.report;
  EXPECT_EQ(r.device_id, kDevice);
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(r.requests, 3u);
  EXPECT_EQ(r.retries, 0u);
  // Three answers, each 10 ms after its request.
  EXPECT_EQ(r.duration_ms, 30u);
  EXPECT_EQ(r.sys_name, "fake-agent");
  EXPECT_EQ(r.sys_descr, "Fake agent for tests");
  EXPECT_EQ(r.sys_object_id, "1.3.6.1.4.1.8072.3.2.10");
  EXPECT_EQ(r.sys_uptime_ticks, 123456u);
  EXPECT_EQ(r.sys_contact, "ops@example.net");
  EXPECT_EQ(r.sys_location, "rack 4");
  ASSERT_EQ(r.interfaces.size(), 3u);
  const SnmpInterface& eth0 = r.interfaces[1];
  EXPECT_EQ(eth0.index, 2u);
  EXPECT_EQ(eth0.descr, "eth0");
  EXPECT_EQ(eth0.name, "eth0");
  EXPECT_EQ(eth0.alias, std::nullopt);
  EXPECT_EQ(eth0.if_type, 6u);
  EXPECT_EQ(eth0.speed_bps, 1000000000u);
  // The two states differ on this interface, so mixing up their columns would show.
  EXPECT_TRUE(eth0.admin_up);
  EXPECT_FALSE(eth0.oper_up);
  EXPECT_EQ(eth0.in_octets, 5000000000ULL);  // the 64-bit counter wins over the cut 32-bit one
  EXPECT_EQ(eth0.out_octets, 7000u);
  EXPECT_EQ(eth0.in_errors, 2u);
  EXPECT_EQ(r.interfaces[0].alias, "uplink");
  EXPECT_TRUE(r.interfaces[0].oper_up);
  // A finished job leaves nothing behind, neither the job nor a request in flight; otherwise the
  // device could not be polled again.
  EXPECT_FALSE(poller.has_job(kDevice));
  EXPECT_EQ(poller.pending_requests(), 0u);
}

TEST(SnmpPoll, V1WalkTakesOneGetNextPerRow) {
  Poller poller(0);
  FakeMib mib = three_interfaces();
  Walk w = run(poller, poll_snmp_settings(settings::SnmpVersion::V1), mib);
  // One GetRequest; per table three rows and the answer that leaves the table.
  ASSERT_EQ(w.requests.size(), 9u);
  EXPECT_EQ(w.requests[0].pdu_type, ber::PduType::GetRequest);
  for (std::size_t i = 1; i < w.requests.size(); ++i) {
    EXPECT_EQ(w.requests[i].pdu_type, ber::PduType::GetNextRequest);
    EXPECT_EQ(w.requests[i].version, 0);
    // Unlike in a GetBulkRequest, this field has no second meaning here and stays 0.
    EXPECT_EQ(w.requests[i].error_index, 0);
  }
  // The first walk request names the bare columns; this second one names row 1, the row just
  // received. The last row of each column is thus the cursor for the next step.
  EXPECT_EQ(w.requests[2].varbinds[0].oid, (Oid{1, 3, 6, 1, 2, 1, 2, 2, 1, 2, 1}));
  EXPECT_EQ(w.report.error, std::nullopt);
  EXPECT_EQ(w.report.requests, 9u);
  ASSERT_EQ(w.report.interfaces.size(), 3u);
  EXPECT_EQ(w.report.interfaces[2].name, "eth1");

  // At the end of the agent's view a v1 agent answers noSuchName: the table ends there.
  FakeMib last = three_interfaces();
  // With both trailing entries gone, the step after the last ifXTable row has nothing to find.
  // ifTable still has the ifXTable rows behind it, so its walk ends as before and the total stays
  // at 9.
  last.erase(Oid{1, 3, 6, 1, 2, 1, 31, 1, 1, 1, 19, 1});
  last.erase(Oid{1, 3, 6, 1, 2, 1, 4, 1, 0});
  Walk end = run(poller, poll_snmp_settings(settings::SnmpVersion::V1), last);
  EXPECT_EQ(end.report.error, std::nullopt);
  EXPECT_EQ(end.report.requests, 9u);
  EXPECT_EQ(end.report.interfaces.size(), 3u);
  EXPECT_EQ(end.report.interfaces[0].alias, "uplink");
}

TEST(SnmpPoll, TablesWithoutRowsAndRowsOnlyInIfXTable) {
  Poller poller(0);
  FakeMib empty;
  empty.add_system_group();
  empty.set(Oid{1, 3, 6, 1, 2, 1, 4, 1, 0}, ber::Integer{2});
  Walk w = run(poller, poll_snmp_settings(settings::SnmpVersion::V2c), empty);
  EXPECT_EQ(w.report.error, std::nullopt);
  // An empty table still costs one request, since only the answer can tell that it has no rows.
  EXPECT_EQ(w.report.requests, 3u);
  EXPECT_TRUE(w.report.interfaces.empty());

  FakeMib x_only;
  x_only.add_system_group();
  x_only.add_interface(1, "lo", "lo", 10, 20);
  // Without a description the interface has no ifTable row, so row 9 must be created by the
  // ifXTable walk alone. Row 1 is in both tables and must come out as one interface, which makes
  // two in all.
  x_only.add_interface(9, std::nullopt, "tun9", 300, 400);
  Walk x = run(poller, poll_snmp_settings(settings::SnmpVersion::V2c), x_only);
  ASSERT_EQ(x.report.interfaces.size(), 2u);
  const SnmpInterface& tun = x.report.interfaces[1];
  EXPECT_EQ(tun.index, 9u);
  EXPECT_EQ(tun.descr, "");
  EXPECT_EQ(tun.name, "tun9");
  EXPECT_EQ(tun.in_octets, 300u);
  EXPECT_EQ(tun.out_octets, 400u);
  // ifHighSpeed counts millions of bits per second, so 1000 becomes 1000000000.
  EXPECT_EQ(tun.speed_bps, 1000000000u);  // ifHighSpeed 1000
  // The admin state is an ifTable column, so an interface missing there is reported as not up.
  EXPECT_FALSE(tun.admin_up);
}

TEST(SnmpPoll, ErrorStatusesEndThePollWithTheirName) {
  struct Case {
    std::int32_t status;
    std::int32_t index;
    const char* error;
  };
  // The named statuses end at 18, so 19 and -4 check the lookup just past its end and below zero.
  // Status 2, noSuchName, is absent because it does not simply end a v1 poll; other tests cover
  // it.
  const Case cases[] = {
      {5, 2, "genErr (index 2)"},
      {1, 0, "tooBig (index 0)"},
      {16, 1, "authorizationError (index 1)"},
      {18, 3, "inconsistentName (index 3)"},
      {19, 1, "unknown (index 1)"},
      {-4, 0, "unknown (index 0)"},
  };
  for (const Case& c : cases) {
    Poller poller(0);
    auto first = poller.start_job(kDevice, kAgent, poll_snmp_settings(settings::SnmpVersion::V2c), kT0);
    ASSERT_TRUE(first);
    auto reply = response(decoded(*first), {}, c.status, c.index);
    // The answer comes 1500 ms after the start although the timeout is 500 ms. The poller does not
    // expire requests by itself: until `on_timeout` is called, a late answer still counts.
    auto outcome = poller.on_datagram(encoded(reply), kAgent, kT0 + 1500ms);
    auto* report = std::get_if<SnmpReport>(&outcome);
    ASSERT_NE(report, nullptr) << c.error;
    EXPECT_EQ(report->error, c.error);
    EXPECT_EQ(report->duration_ms, 1500u);
    EXPECT_EQ(report->requests, 1u);
    EXPECT_FALSE(poller.has_job(kDevice));
  }
}

TEST(SnmpPoll, OnlyTheDeviceAskedMayAnswerFromAnyPort) {
  Poller poller(0);
  auto first = poller.start_job(kDevice, kAgent, poll_snmp_settings(settings::SnmpVersion::V2c), kT0);
  ASSERT_TRUE(first);
  FakeMib mib = three_interfaces();
  // The same bytes are delivered from each address below, so the sender alone decides whether they
  // are taken.
  ber::Bytes good = encoded(mib.answer(decoded(*first)));

  const net::SocketAddr strangers[] = {
      {net::IpAddr::v4(127, 0, 0, 2), kAgent.port},      // another address
      {*net::parse_ip("::ffff:127.0.0.1"), kAgent.port},  // the same bytes in another family
  };
  for (const auto& from : strangers) {
    EXPECT_TRUE(std::holds_alternative<std::monostate>(poller.on_datagram(good, from, kT0)))
        << net::to_string(from);
    // A dropped datagram must leave the request in flight, or the device's real answer could no
    // longer be matched.
    EXPECT_EQ(poller.pending_requests(), 1u);
  }
  // Other PDU types, unknown ids and undecodable datagrams are dropped too.
  ber::SnmpMessage get = decoded(*first);
  // The poller's own request sent back to it has the right id and sender, but it is not a
  // Response.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(poller.on_datagram(encoded(get), kAgent, kT0)));
  ber::SnmpMessage other_id = mib.answer(get);
  other_id.request_id += 1;
  EXPECT_TRUE(std::holds_alternative<std::monostate>(poller.on_datagram(encoded(other_id), kAgent, kT0)));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(poller.on_datagram(ber::Bytes{0x30, 0x03, 0x02}, kAgent, kT0)));
  EXPECT_EQ(poller.pending_requests(), 1u);

  // The device is heard, also from another port than the one asked; the same
  // answer again is an id no longer in flight.
  const net::SocketAddr other_port{kAgent.ip, static_cast<std::uint16_t>(kAgent.port + 1)};
  // Accepting the system group's answer shows in the outcome: the poller goes straight on to the
  // first table's request.
  EXPECT_TRUE(std::holds_alternative<SnmpRequest>(poller.on_datagram(good, other_port, kT0)));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(poller.on_datagram(good, kAgent, kT0)));
}

TEST(SnmpPoll, RetransmitsTheSameDatagramThenGivesUp) {
  Poller poller(0);
  auto first = poller.start_job(kDevice, kAgent, poll_snmp_settings(settings::SnmpVersion::V2c, 2), kT0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->timeout, 500ms);
  // The timeouts at 500 and 1000 ms each use up one retry; the one at 1500 ms finds none left and
  // ends the job.
  for (int i = 0; i < 2; ++i) {
    auto again = poller.on_timeout(first->request_id, kT0 + 500ms * (i + 1));
    auto* req = std::get_if<SnmpRequest>(&again);
    ASSERT_NE(req, nullptr);
    // Resending identical bytes under the same id means that an answer to any of the sendings
    // fits.
    EXPECT_EQ(req->datagram, first->datagram);
    EXPECT_EQ(req->request_id, first->request_id);
    EXPECT_EQ(req->target, kAgent);
    EXPECT_EQ(req->timeout, 500ms);
  }
  auto last = poller.on_timeout(first->request_id, kT0 + 1500ms);
  auto* report = std::get_if<SnmpReport>(&last);
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->error, "no response (2 retries) during system group");
  // `requests` counts different requests, and sending one again is counted in `retries` only.
  EXPECT_EQ(report->requests, 1u);
  EXPECT_EQ(report->retries, 2u);
  EXPECT_EQ(report->duration_ms, 1500u);
  EXPECT_EQ(poller.pending_requests(), 0u);
  // A stale timer of that request finds nothing.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(poller.on_timeout(first->request_id, kT0 + 2s)));
}

TEST(SnmpPoll, LateAnswerAfterARetransmissionIsTakenAndPhaseNamesTheTable) {
  Poller poller(0);
  FakeMib mib = three_interfaces();
  auto s = poll_snmp_settings(settings::SnmpVersion::V2c, 1);
  s.timeout_ms = 20;  // raised to the floor
  auto first = poller.start_job(kDevice, kAgent, s, kT0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->timeout, 100ms);
  ASSERT_TRUE(std::holds_alternative<SnmpRequest>(poller.on_timeout(first->request_id, kT0 + 100ms)));
  // This answers the first sending but arrives 50 ms after the second. The shared id lets it
  // finish the request all the same.
  auto next = poller.on_datagram(encoded(mib.answer(decoded(*first))), kAgent, kT0 + 150ms);
  auto* bulk = std::get_if<SnmpRequest>(&next);
  ASSERT_NE(bulk, nullptr);
  // The answered request's timer is stale now.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(poller.on_timeout(first->request_id, kT0 + 200ms)));
  // Each request has its own retry budget: the system group used its single retry, yet the ifTable
  // request gets one too.
  ASSERT_TRUE(std::holds_alternative<SnmpRequest>(poller.on_timeout(bulk->request_id, kT0 + 250ms)));
  auto end = poller.on_timeout(bulk->request_id, kT0 + 350ms);
  auto* report = std::get_if<SnmpReport>(&end);
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->error, "no response (1 retries) during ifTable");
  // The report sums the retransmissions of the whole job, one per request here, while the error
  // text gives the limit for a single request.
  EXPECT_EQ(report->retries, 2u);
  EXPECT_EQ(report->requests, 2u);
  EXPECT_EQ(report->sys_name, "fake-agent");  // what was gathered stays in the report
}

TEST(SnmpPoll, RequestIdsWrapPastTheSignedRange) {
  // The first id is the largest positive 32-bit signed value, which is what the wire format can
  // carry. The next one wraps to 1, leaving out 0. Both jobs draw from the same sequence, whatever
  // their device.
  Poller poller(0x7FFFFFFE);
  auto a = poller.start_job(1, kAgent, poll_snmp_settings(settings::SnmpVersion::V2c), kT0);
  auto b = poller.start_job(2, kAgent, poll_snmp_settings(settings::SnmpVersion::V2c), kT0);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->request_id, 0x7FFFFFFFu);
  EXPECT_EQ(b->request_id, 1u);
  EXPECT_EQ(decoded(*a).request_id, 0x7FFFFFFF);

  // Ids drawn at random stay in range.
  auto random = Poller::create();
  ASSERT_TRUE(random);
  auto c = random->start_job(1, kAgent, poll_snmp_settings(settings::SnmpVersion::V2c), kT0);
  ASSERT_TRUE(c);
  // The starting point is random, so only the range can be checked: 1 to 0x7FFFFFFF, without 0.
  EXPECT_GE(c->request_id, 1u);
  EXPECT_LE(c->request_id, 0x7FFFFFFFu);
}

TEST(SnmpPoll, OneJobPerDeviceAndCancelling) {
  Poller poller(0);
  auto first = poller.start_job(kDevice, kAgent, poll_snmp_settings(settings::SnmpVersion::V2c), kT0);
  ASSERT_TRUE(first);
  // Refused while the first job runs, and nothing is sent or queued for it: the two requests in
  // flight counted below belong to the two devices.
  EXPECT_FALSE(poller.start_job(kDevice, kAgent, poll_snmp_settings(settings::SnmpVersion::V2c), kT0));
  EXPECT_TRUE(poller.start_job(kDevice + 1, kAgent, poll_snmp_settings(settings::SnmpVersion::V2c), kT0));
  EXPECT_EQ(poller.pending_requests(), 2u);

  // Cancelling also forgets the job's request in flight, so its late answer and its timer both
  // come to nothing. The other device's request stays.
  poller.cancel_job(kDevice);
  EXPECT_FALSE(poller.has_job(kDevice));
  EXPECT_EQ(poller.pending_requests(), 1u);
  FakeMib mib = three_interfaces();
  EXPECT_TRUE(std::holds_alternative<std::monostate>(
      poller.on_datagram(encoded(mib.answer(decoded(*first))), kAgent, kT0)));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(poller.on_timeout(first->request_id, kT0)));
  poller.cancel_job(kDevice);  // no job: nothing
  // The start refused earlier succeeds now, because the cancelled job no longer holds the device.
  EXPECT_TRUE(poller.start_job(kDevice, kAgent, poll_snmp_settings(settings::SnmpVersion::V2c), kT0));
}

TEST(SnmpPoll, NoSuchNameInTheSystemGroupMovesOn) {
  // A v1 agent without sysContact refuses the GetRequest naming binding 4;
  // the poller asks again without it and keeps the rest.
  Poller poller(0);
  FakeMib mib = three_interfaces();
  mib.erase(Oid{1, 3, 6, 1, 2, 1, 1, 4, 0});
  Walk w = run(poller, poll_snmp_settings(settings::SnmpVersion::V1), mib);
  ASSERT_GE(w.requests.size(), 2u);
  EXPECT_EQ(w.requests[1].pdu_type, ber::PduType::GetRequest);
  // An error index counts bindings from 1, so index 4 names sysContact and the other five are
  // asked for again.
  EXPECT_EQ(w.requests[1].varbinds.size(), 5u);
  EXPECT_EQ(w.report.error, std::nullopt);
  EXPECT_EQ(w.report.sys_contact, std::nullopt);
  EXPECT_EQ(w.report.sys_name, "fake-agent");
  // Two GetRequests, then the usual eight GetNextRequests for three rows in each of two tables.
  EXPECT_EQ(w.report.requests, 10u);
  EXPECT_EQ(w.report.interfaces.size(), 3u);

  // An agent that refuses every scalar: six refusals, then the walk.
  FakeMib bare = three_interfaces();
  for (std::uint32_t i = 1; i <= 6; ++i) bare.erase(Oid{1, 3, 6, 1, 2, 1, 1, i, 0});
  Walk none = run(poller, poll_snmp_settings(settings::SnmpVersion::V1), bare);
  EXPECT_EQ(none.report.error, std::nullopt);
  // Each refusal takes out one binding, so the GetRequests shrink from six bindings to one. After
  // the sixth refusal none is left and the walk starts without an empty request.
  EXPECT_EQ(none.report.requests, 6u + 8u);
  EXPECT_EQ(none.report.sys_name, std::nullopt);
  EXPECT_EQ(none.report.interfaces.size(), 3u);

  // An index that names no binding gives the scalars up at once.
  for (std::int32_t index : {0, 7, -1}) {
    Walk odd = run(poller, poll_snmp_settings(settings::SnmpVersion::V1), [&](const ber::SnmpMessage& m) {
      // Status 2 is noSuchName. The valid indexes for six bindings are 1 to 6, so 0, 7 and -1 give
      // the poller nothing to remove; asking again unchanged would only bring the same refusal.
      if (m.pdu_type == ber::PduType::GetRequest) return response(m, m.varbinds, 2, index);
      return mib.answer(m);
    });
    EXPECT_EQ(odd.report.error, std::nullopt) << index;
    EXPECT_EQ(odd.report.requests, 9u) << index;
  }
}

TEST(SnmpPoll, ColumnsThatDoNotAdvanceEnd) {
  struct Case {
    const char* what;
    // The answer to a walk request, given the request.
    std::function<std::vector<ber::VarBind>(const ber::SnmpMessage&)> binds;
    // A job takes 3 requests if the first answer for each table is already unusable: the
    // GetRequest and one per table. It takes 5 if each table first yields one good row and then
    // fails to advance.
    std::uint32_t requests;  // for the whole job
  };
  const Case cases[] = {
      {"the same row again and again",
       [&](const ber::SnmpMessage& m) {
         std::vector<ber::VarBind> out;
         for (const auto& vb : m.varbinds) {
           Oid column = column_of(vb.oid);
           out.push_back({column.child(1), ber::Integer{1}});
         }
         return out;
       },
       // system group; the first row; the same row again ends ifTable; the same for ifXTable
       5},
      {"a row before the cursor",
       [&](const ber::SnmpMessage& m) {
         std::vector<ber::VarBind> out;
         for (const auto& vb : m.varbinds) {
           Oid column = column_of(vb.oid);
           // The first request names the bare column and gets row 9. The next one names row 9 and
           // gets row 8, which lies before the cursor and ends the column.
           std::uint32_t last = vb.oid == column ? 10 : vb.oid.arcs.back();
           out.push_back({column.child(last - 1), ber::Integer{1}});
         }
         return out;
       },
       5},
      {"the column's own OID", [&](const ber::SnmpMessage& m) { return m.varbinds; }, 3},
      {"an OID two arcs below the column",
       [&](const ber::SnmpMessage& m) {
         std::vector<ber::VarBind> out;
         // A row in these tables has a single index arc, so an OID with two arcs after the column
         // is not one of its rows.
         for (const auto& vb : m.varbinds) out.push_back({vb.oid.child(1).child(1), ber::Integer{1}});
         return out;
       },
       3},
      {"no bindings at all", [&](const ber::SnmpMessage&) { return std::vector<ber::VarBind>{}; }, 3},
      {"exception values",
       [&](const ber::SnmpMessage& m) {
         std::vector<ber::VarBind> out;
         for (const auto& vb : m.varbinds) out.push_back({vb.oid.child(1), ber::NoSuchInstance{}});
         return out;
       },
       3},
  };
  FakeMib mib = three_interfaces();
  for (const Case& c : cases) {
    Poller poller(0);
    Walk w = run(poller, poll_snmp_settings(settings::SnmpVersion::V2c), [&](const ber::SnmpMessage& m) {
      // The system group is answered normally, so only the walks meet the odd answers.
      if (m.pdu_type == ber::PduType::GetRequest) return mib.answer(m);
      return response(m, c.binds(m));
    });
    // A column that stops advancing counts as finished, not as a failure, so the poll still ends
    // without an error.
    EXPECT_EQ(w.report.error, std::nullopt) << c.what;
    EXPECT_EQ(w.report.requests, c.requests) << c.what;
  }
}

TEST(SnmpPoll, ColumnsEndOneByOne) {
  // ifAlias has fewer rows than the other ifXTable columns: it ends first and
  // is no longer asked for, while the others go on.
  FakeMib mib;
  mib.add_system_group();
  // Fifteen rows are more than the ten of one GetBulkRequest, so each table needs a second one,
  // and the columns asked for there can differ from the first.
  for (std::uint32_t i = 1; i <= 15; ++i) mib.add_interface(i, fmt::format("if{}", i), fmt::format("x{}", i), i, i);
  for (std::uint32_t i = 3; i <= 15; ++i) mib.erase(Oid{1, 3, 6, 1, 2, 1, 31, 1, 1, 1, 18, i});
  Poller poller(0);
  Walk w = run(poller, poll_snmp_settings(settings::SnmpVersion::V2c), mib);
  EXPECT_EQ(w.report.error, std::nullopt);
  ASSERT_EQ(w.report.interfaces.size(), 15u);
  EXPECT_EQ(w.report.interfaces[0].alias, "uplink");
  EXPECT_EQ(w.report.interfaces[14].name, "x15");
  EXPECT_EQ(w.report.interfaces[14].in_octets, 15u);
  // ifTable: 10 rows, then 5 more and the end; ifXTable the same, without ifAlias after the first.
  ASSERT_EQ(w.requests.size(), 5u);
  EXPECT_EQ(w.requests[3].varbinds.size(), 5u);
  EXPECT_EQ(w.requests[4].varbinds.size(), 4u);
}

TEST(SnmpPoll, AnEndlessTableStopsAtTheRequestLimit) {
  Poller poller(0);
  FakeMib mib = three_interfaces();
  // Shared by all the walk requests and never reset, so every answer holds a row beyond the last
  // one and the check for columns that do not advance never ends the walk.
  std::uint32_t row = 0;
  Walk w = run(poller, poll_snmp_settings(settings::SnmpVersion::V1), [&](const ber::SnmpMessage& m) {
    if (m.pdu_type == ber::PduType::GetRequest) return mib.answer(m);
    ++row;
    std::vector<ber::VarBind> out;
    for (const auto& vb : m.varbinds) {
      Oid column = column_of(vb.oid);
      out.push_back({column.child(row), ber::Counter32{row}});
    }
    return response(m, out);
  });
  EXPECT_EQ(w.report.requests, kMaxRequestsPerJob);
  EXPECT_EQ(w.report.error, "request limit (10000) reached during ifTable");
  // The GetRequest counts towards the limit, which leaves 9999 walk requests with one new row
  // each. The rows gathered before the limit stay in the report.
  EXPECT_EQ(w.report.interfaces.size(), kMaxRequestsPerJob - 1);
}
