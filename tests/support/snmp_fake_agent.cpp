/*
 * Answers SNMP requests from an ordered table of objects over a UDP socket. For each waiting
 * datagram, serve() decodes the request, asks the test's responder or else FakeMib::answer(), and
 * sends the encoded response to where the request came from. Nothing runs in the background:
 * requests stay queued in the socket until the test calls serve(). The table must be filled before
 * that, unless a responder gives the answers.
 */
#include "snmp_fake_agent.h"

#include <stdexcept>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pelmo_test {

namespace {

using ber::Oid;

const Oid kSystem{1, 3, 6, 1, 2, 1, 1};
// A table cell is entry, column, interface index: `kIfEntry.child(2).child(3)` is
// 1.3.6.1.2.1.2.2.1.2.3, the ifDescr of interface 3.
const Oid kIfEntry{1, 3, 6, 1, 2, 1, 2, 2, 1};
const Oid kIfXEntry{1, 3, 6, 1, 2, 1, 31, 1, 1, 1};

ber::OctetString text(std::string_view s) { return ber::OctetString{ber::Bytes(s.begin(), s.end())}; }

// Version, community and request id are echoed, so that the requester can match the response to
// its request.
ber::SnmpMessage response_to(const ber::SnmpMessage& request) {
  ber::SnmpMessage r;
  r.version = request.version;
  r.community = request.community;
  r.pdu_type = ber::PduType::Response;
  r.request_id = request.request_id;
  return r;
}

// The SNMPv1 way to report a missing object: status 2 (noSuchName) for the whole request, with its
// varbinds sent back unchanged. The error index counts from 1, so a miss at position 2 of the
// vector is reported as 3.
ber::SnmpMessage no_such_name(const ber::SnmpMessage& request, std::size_t index) {
  ber::SnmpMessage r = response_to(request);
  r.error_status = 2;
  r.error_index = static_cast<std::int32_t>(index + 1);
  r.varbinds = request.varbinds;
  return r;
}

}  // namespace

void FakeMib::add_system_group() {
  set(kSystem.child(1).child(0), text("Fake agent for tests"));
  set(kSystem.child(2).child(0), ber::ObjectId{{1, 3, 6, 1, 4, 1, 8072, 3, 2, 10}});
  set(kSystem.child(3).child(0), ber::TimeTicks{123456});
  set(kSystem.child(4).child(0), text("ops@example.net"));
  set(kSystem.child(5).child(0), text("fake-agent"));
  set(kSystem.child(6).child(0), text("rack 4"));
}

// `descr` adds the ifTable row and `name` the ifXTable row, so leaving one out imitates an agent
// without that table. The ifTable counters keep only the low 32 bits: 4294967301 octets read as 5
// there and in full in ifXTable.
void FakeMib::add_interface(std::uint32_t index, std::optional<std::string> descr, std::optional<std::string> name,
                            std::uint64_t in_octets, std::uint64_t out_octets) {
  // Some values vary with the index to tell rows apart: the operational status is up (1) for odd
  // and down (2) for even interfaces, and the input errors equal the index.
  if (descr) {
    set(kIfEntry.child(2).child(index), text(*descr));
    set(kIfEntry.child(3).child(index), ber::Integer{6});
    set(kIfEntry.child(5).child(index), ber::Gauge32{1000000000});
    set(kIfEntry.child(7).child(index), ber::Integer{1});
    set(kIfEntry.child(8).child(index), ber::Integer{index % 2 == 1 ? 1 : 2});
    set(kIfEntry.child(10).child(index), ber::Counter32{static_cast<std::uint32_t>(in_octets)});
    set(kIfEntry.child(14).child(index), ber::Counter32{index});
    set(kIfEntry.child(16).child(index), ber::Counter32{static_cast<std::uint32_t>(out_octets)});
    set(kIfEntry.child(20).child(index), ber::Counter32{0});
  }
  if (name) {
    set(kIfXEntry.child(1).child(index), text(*name));
    set(kIfXEntry.child(6).child(index), ber::Counter64{in_octets});
    set(kIfXEntry.child(10).child(index), ber::Counter64{out_octets});
    set(kIfXEntry.child(15).child(index), ber::Gauge32{1000});
    set(kIfXEntry.child(18).child(index), text(index == 1 ? "uplink" : ""));
  }
}

std::optional<std::pair<Oid, ber::SnmpValue>> FakeMib::next_after(const Oid& oid) const {
  // upper_bound finds the first entry strictly after `oid`, which need not be in the table itself.
  // Feeding each result back in thus walks the whole table without repeating an entry.
  auto it = objects_.upper_bound(oid);
  if (it == objects_.end()) return std::nullopt;
  return *it;
}

ber::SnmpMessage FakeMib::answer(const ber::SnmpMessage& request) const {
  // Version 0 is SNMPv1, which has no exception values: one miss fails the whole request. Later
  // versions mark just the varbind that missed and still answer the others.
  const bool v1 = request.version == 0;
  ber::SnmpMessage r = response_to(request);
  switch (request.pdu_type) {
    case ber::PduType::GetRequest:
      for (std::size_t i = 0; i < request.varbinds.size(); ++i) {
        const Oid& oid = request.varbinds[i].oid;
        auto it = objects_.find(oid);
        if (it != objects_.end()) {
          r.varbinds.push_back({oid, it->second});
        } else if (v1) {
          return no_such_name(request, i);
        } else {
          r.varbinds.push_back({oid, ber::NoSuchObject{}});
        }
      }
      return r;
    case ber::PduType::GetNextRequest:
      for (std::size_t i = 0; i < request.varbinds.size(); ++i) {
        auto next = next_after(request.varbinds[i].oid);
        if (next) {
          r.varbinds.push_back({next->first, next->second});
        } else if (v1) {
          return no_such_name(request, i);
        } else {
          r.varbinds.push_back({request.varbinds[i].oid, ber::EndOfMibView{}});
        }
      }
      return r;
    case ber::PduType::GetBulkRequest: {
      std::vector<Oid> cursors;
      for (const auto& vb : request.varbinds) cursors.push_back(vb.oid);
      // In a GetBulk request this field carries max-repetitions. Each round adds one varbind per
      // cursor, in request order: 2 cursors and 10 repetitions give at most 20 varbinds. Zero or a
      // negative number gives an empty response.
      for (std::int32_t rep = 0; rep < request.error_index && !cursors.empty(); ++rep) {
        bool any = false;
        for (Oid& cursor : cursors) {
          auto next = next_after(cursor);
          if (next) {
            any = true;
            cursor = next->first;
            r.varbinds.push_back({next->first, next->second});
          } else {
            // The cursor stays where it is, so a finished column keeps its place in each round
            // while the others go on.
            r.varbinds.push_back({cursor, ber::EndOfMibView{}});
          }
        }
        // Checked after the round, so the response can end with one full row of EndOfMibView.
        if (!any) break;
      }
      return r;
    }
    default:
      // 5 is genErr, the answer to PDU types this agent does not serve.
      r.error_status = 5;
      return r;
  }
}

FakeAgent::FakeAgent(bool v6)
    : FakeAgent(v6 ? *pelmo_core::net::parse_ip("::1") : pelmo_core::net::IpAddr::v4(127, 0, 0, 1)) {}

FakeAgent::FakeAgent(pelmo_core::net::IpAddr address) {
  fd_ = ::socket(address.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("fake agent: socket");
  pelmo_core::net::SocketAddr local{address, 0};
  sockaddr_storage ss{};
  socklen_t len = pelmo_core::net::to_sockaddr(local, ss);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) throw std::runtime_error("fake agent: bind");
  len = sizeof ss;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  // The bind asked for port 0, so the real port is known only now.
  address_ = *pelmo_core::net::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

FakeAgent::~FakeAgent() {
  if (fd_ >= 0) ::close(fd_);
}

int FakeAgent::serve() {
  int n = 0;
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    // MSG_DONTWAIT makes an empty queue end the loop, so serve() never blocks and may return 0.
    ssize_t got = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (got < 0) return n;
    // Counts what was received, not what was answered: undecodable datagrams and requests left
    // without a response are included.
    ++n;
    ++requests_;
    auto request = ber::decode_message(ber::ByteView(buf.data(), static_cast<std::size_t>(got)));
    if (!request) continue;
    last_ = *request;
    // A responder replaces the table entirely. When it returns none, the agent stays silent, which
    // lets a test provoke a time-out.
    std::optional<ber::SnmpMessage> response = responder_ ? responder_(*request) : mib_.answer(*request);
    if (!response) continue;
    ber::Bytes out;
    ber::encode_message(*response, out);
    send_raw(out, *pelmo_core::net::from_sockaddr(reinterpret_cast<sockaddr*>(&from), len));
  }
}

void FakeAgent::send_raw(const ber::Bytes& datagram, const pelmo_core::net::SocketAddr& to) {
  sockaddr_storage ss{};
  socklen_t len = pelmo_core::net::to_sockaddr(to, ss);
  ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
}

}  // namespace pelmo_test
