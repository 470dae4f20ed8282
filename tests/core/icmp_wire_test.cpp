// ICMP echo messages and the error reports that quote them.
#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "icmp/wire.h"
#include "base/ip.h"

using namespace pelmo_core;
using icmp::Family;
using icmp::ProbeOutcome;
namespace wire = icmp::wire;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The report's sender and the probed target have different addresses, so a test can tell whether a
// result names the quoted destination or merely whoever sent the report.
const net::IpAddr kRouter = *net::parse_ip("10.1.1.1");
const net::IpAddr kTarget = *net::parse_ip("10.2.2.2");
const net::IpAddr kRouter6 = *net::parse_ip("fd00::1");
const net::IpAddr kTarget6 = *net::parse_ip("fd00::2");
constexpr std::uint16_t kId = 0x4321;

// Writes in network byte order, high byte first: 0x4321 is stored as 0x43, 0x21. There is no
// bounds check, so the caller must make sure that `at + 1` lies inside the buffer.
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

// Turns a real request into its reply by changing the type byte, so identifier, sequence and
// payload come back as sent. The IPv4 checksum covers the type and has to be redone. Its field is
// zeroed first because the sum runs over that field too. The ICMPv6 checksum stays zero.
Bytes echo_reply(Family family, std::uint16_t id, std::uint16_t seq) {
  auto request = wire::echo_request(family, id, seq);
  Bytes reply(request.begin(), request.end());
  reply[0] = family == Family::V4 ? wire::kEchoReplyV4 : wire::kEchoReplyV6;
  if (family == Family::V4) {
    put16(reply, wire::kChecksumOffset, 0);
    put16(reply, wire::kChecksumOffset, wire::checksum(reply));
  }
  return reply;
}

// The defaults describe an intact IPv4 quote of our own echo, so each test case copies them and
// changes just the field it is about.
struct Quote {
  std::uint8_t quoted_type = wire::kEchoRequestV4;
  std::uint16_t id = kId;
  std::uint16_t seq = 7;
  std::uint8_t protocol = wire::kProtocolIcmpV4;
  // Must be a multiple of 4, as the header stores its length in 4-byte words. error_v6 ignores it
  // and uses 40.
  std::size_t ip_header = 20;        // IPv4 header length of the quoted packet
  // Below 8 the builders leave the quoted bytes zero.
  std::size_t quoted_icmp = 8;       // bytes of the quoted ICMP message kept
};

// An IPv4 error report of `type` and `code` about a packet to kTarget.
Bytes error_v4(std::uint8_t type, std::uint8_t code, const Quote& q) {
  // An 8-byte ICMP header, the quoted IP header, then the start of the quoted message: 8 + 20 + 8
  // = 36 bytes by default.
  Bytes m(8 + q.ip_header + q.quoted_icmp, 0);
  m[0] = type;
  m[1] = code;
  std::size_t ip = 8;
  // Version 4 in the high half, header words in the low half: 20 bytes give 0x45, 24 give 0x46.
  m[ip] = static_cast<std::uint8_t>(0x40 | q.ip_header / 4);
  m[ip + 8] = 1;  // TTL left when it expired
  m[ip + wire::kIpv4ProtocolOffset] = q.protocol;
  for (int i = 0; i < 4; ++i) m[ip + wire::kIpv4DestinationOffset + i] = kTarget.bytes[i];
  std::size_t icmp = ip + q.ip_header;
  // With only 4 quoted bytes, the identifier and sequence would be written past the end of the
  // vector.
  if (q.quoted_icmp >= 8) {
    m[icmp] = q.quoted_type;
    put16(m, icmp + wire::kIdentifierOffset, q.id);
    put16(m, icmp + wire::kSequenceOffset, q.seq);
  }
  // Done last, since the sum covers everything written above; the field itself is still zero here.
  put16(m, wire::kChecksumOffset, wire::checksum(m));
  return m;
}

// The quoted IPv6 header takes a fixed 40 bytes, so the quoted ICMP message starts at 8 + 40 = 48.
// The checksum is left at zero.
Bytes error_v6(std::uint8_t type, std::uint8_t code, const Quote& q) {
  Bytes m(8 + 40 + q.quoted_icmp, 0);
  m[0] = type;
  m[1] = code;
  m[8] = 0x60;
  m[8 + wire::kIpv6NextHeaderOffset] = q.protocol;
  for (int i = 0; i < 16; ++i) m[8 + wire::kIpv6DestinationOffset + i] = kTarget6.bytes[i];
  if (q.quoted_icmp >= 8) {
    m[48] = q.quoted_type;
    put16(m, 48 + wire::kIdentifierOffset, q.id);
    put16(m, 48 + wire::kSequenceOffset, q.seq);
  }
  return m;
}

}  // namespace

// The four words add up to 0x2ddf0; folding the carry back in gives 0xddf0 + 2 = 0xddf2.
TEST(IcmpWire, ChecksumFollowsRfc1071) {
  // The worked example of RFC 1071: the folded sum 0xddf2, complemented.
  EXPECT_EQ(wire::checksum(Bytes{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}), 0x220d);
  // An odd byte counts as the high half of a last word.
  EXPECT_EQ(wire::checksum(Bytes{0x01}), static_cast<std::uint16_t>(~0x0100));
  EXPECT_EQ(wire::checksum(Bytes{}), 0xFFFF);
}

TEST(IcmpWire, EchoRequestsCarryIdentifierSequenceAndPayload) {
  // All four bytes of identifier and sequence differ, so swapped bytes or swapped fields would
  // show.
  auto v4 = wire::echo_request(Family::V4, 0xBEEF, 0x0102);
  EXPECT_EQ(v4[0], 8);
  EXPECT_EQ(v4[1], 0);
  EXPECT_EQ(v4[4], 0xBE);
  EXPECT_EQ(v4[5], 0xEF);
  EXPECT_EQ(v4[6], 0x01);
  EXPECT_EQ(v4[7], 0x02);
  EXPECT_EQ(v4[8], 0x56);
  EXPECT_EQ(v4[39], 0x75);
  EXPECT_EQ(wire::checksum(v4), 0) << "a message with its checksum sums to zero";

  auto v6 = wire::echo_request(Family::V6, 0xBEEF, 0x0102);
  EXPECT_EQ(v6[0], 128);
  EXPECT_EQ(v6[2], 0);
  EXPECT_EQ(v6[3], 0) << "the system fills in the ICMPv6 checksum";
  EXPECT_EQ(std::vector<std::uint8_t>(v6.begin() + 8, v6.end()),
            std::vector<std::uint8_t>(v4.begin() + 8, v4.end()));
}

// The same number means different things in each family: type 3 is unreachable in IPv4 but time
// exceeded in IPv6, and 129 is a reply only in IPv6.
TEST(IcmpWire, OutcomesOfReportTypes) {
  struct Case {
    Family family;
    std::uint8_t type;
    std::uint8_t code;
    ProbeOutcome outcome;
  };
  const Case cases[] = {
      {Family::V4, 0, 0, ProbeOutcome::Ok},
      {Family::V4, 11, 0, ProbeOutcome::TimeExceeded},
      {Family::V4, 11, 1, ProbeOutcome::NoReply},  // fragment reassembly, not transit
      {Family::V4, 3, 0, ProbeOutcome::Unreachable},
      {Family::V4, 3, 1, ProbeOutcome::Unreachable},
      {Family::V4, 3, 2, ProbeOutcome::Unreachable},
      {Family::V4, 3, 3, ProbeOutcome::Unreachable},
      {Family::V4, 3, 13, ProbeOutcome::Unreachable},
      {Family::V4, 3, 4, ProbeOutcome::NoReply},   // fragmentation needed
      {Family::V4, 12, 0, ProbeOutcome::NoReply},  // parameter problem
      {Family::V4, 129, 0, ProbeOutcome::NoReply},
      {Family::V6, 129, 0, ProbeOutcome::Ok},
      {Family::V6, 3, 0, ProbeOutcome::TimeExceeded},
      {Family::V6, 1, 0, ProbeOutcome::Unreachable},
      {Family::V6, 1, 1, ProbeOutcome::Unreachable},
      {Family::V6, 1, 3, ProbeOutcome::Unreachable},
      {Family::V6, 1, 4, ProbeOutcome::Unreachable},
      {Family::V6, 1, 6, ProbeOutcome::Unreachable},
      {Family::V6, 1, 2, ProbeOutcome::NoReply},  // beyond the source's scope
      {Family::V6, 0, 0, ProbeOutcome::NoReply},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wire::outcome_of(c.family, c.type, c.code), c.outcome)
        << "family " << static_cast<int>(c.family) << " type " << int(c.type) << " code " << int(c.code);
  }
}

TEST(IcmpWire, EchoRepliesMatchOnlyTheirIdentifier) {
  auto ok = wire::read_message(Family::V4, echo_reply(Family::V4, kId, 9), kTarget, kId, true);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->seq, 9);
  EXPECT_EQ(ok->outcome, ProbeOutcome::Ok);
  // A reply quotes nothing, so its target is the sender address passed in.
  EXPECT_EQ(ok->target, kTarget);
  EXPECT_FALSE(wire::read_message(Family::V4, echo_reply(Family::V4, kId + 2, 9), kTarget, kId, true));
  // Our own echo request, looped back, is not a reply.
  auto request = wire::echo_request(Family::V4, kId, 9);
  EXPECT_FALSE(wire::read_message(Family::V4, Bytes(request.begin(), request.end()), kTarget, kId, true));

  auto damaged = echo_reply(Family::V4, kId, 9);
  // Flips one payload bit. Type and identifier stay valid, so the last argument, which turns
  // checksum verification on, alone decides the result.
  damaged[20] ^= 0x01;
  EXPECT_FALSE(wire::read_message(Family::V4, damaged, kTarget, kId, true));
  EXPECT_TRUE(wire::read_message(Family::V4, damaged, kTarget, kId, false));

  auto v6 = wire::read_message(Family::V6, echo_reply(Family::V6, kId, 65535), kTarget6, kId, false);
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->seq, 65535);
  EXPECT_EQ(v6->target, kTarget6);
  // Five bytes end in the middle of the identifier.
  EXPECT_FALSE(wire::read_message(Family::V6, Bytes{129, 0, 0, 0, 0x43}, kTarget6, kId, false));
}

TEST(IcmpWire, ErrorReportsCountOnlyWhenTheyQuoteOurEcho) {
  struct Case {
    const char* what;
    Bytes message;
    std::optional<ProbeOutcome> outcome;  // none: not about our echo
  };
  Quote ours;
  Quote other_id = ours;
  other_id.id = kId + 2;
  Quote a_reply = ours;
  a_reply.quoted_type = wire::kEchoReplyV4;
  Quote udp = ours;
  udp.protocol = 17;
  Quote cut = ours;
  cut.quoted_icmp = 4;
  Quote options = ours;
  options.ip_header = 24;
  Quote ours6{wire::kEchoRequestV6, kId, 7, wire::kProtocolIcmpV6, 40, 8};
  Quote udp6 = ours6;
  udp6.protocol = 17;
  Quote other6 = ours6;
  other6.id = 1;
  // NoReply and nullopt differ: the first is a report about our echo that shows neither expiry nor
  // unreachability, the second means no report is returned at all. A redirect gives nullopt even
  // though it quotes our echo.
  const Case cases[] = {
      {"host unreachable", error_v4(3, 1, ours), ProbeOutcome::Unreachable},
      {"ttl expired", error_v4(11, 0, ours), ProbeOutcome::TimeExceeded},
      {"reassembly time", error_v4(11, 1, ours), ProbeOutcome::NoReply},
      {"parameter problem", error_v4(12, 0, ours), ProbeOutcome::NoReply},
      {"quoted options", error_v4(3, 3, options), ProbeOutcome::Unreachable},
      {"another identifier", error_v4(3, 1, other_id), std::nullopt},
      {"quotes a reply", error_v4(3, 1, a_reply), std::nullopt},
      {"quotes udp", error_v4(3, 3, udp), std::nullopt},
      {"quote cut short", error_v4(3, 1, cut), std::nullopt},
      {"redirect", error_v4(5, 1, ours), std::nullopt},
      {"v6 no route", error_v6(1, 0, ours6), ProbeOutcome::Unreachable},
      {"v6 hop limit", error_v6(3, 0, ours6), ProbeOutcome::TimeExceeded},
      {"v6 quotes udp", error_v6(1, 4, udp6), std::nullopt},
      {"v6 another identifier", error_v6(1, 3, other6), std::nullopt},
  };
  for (const Case& c : cases) {
    // The label picks the family, so a new IPv6 row must start with "v6" or it is parsed as IPv4.
    bool v6 = std::string(c.what).starts_with("v6");
    Family family = v6 ? Family::V6 : Family::V4;
    auto report = wire::read_message(family, c.message, v6 ? kRouter6 : kRouter, kId, true);
    // Stops the test on a mismatch, which keeps the dereference of `c.outcome` below valid.
    ASSERT_EQ(report.has_value(), c.outcome.has_value()) << c.what;
    if (!report) continue;
    EXPECT_EQ(report->outcome, *c.outcome) << c.what;
    EXPECT_EQ(report->seq, 7) << c.what;
    EXPECT_EQ(report->target, v6 ? kTarget6 : kTarget) << c.what << ": the quoted destination";
  }
  // A report cut off inside its quoted IP header.
  Bytes short_report = error_v4(3, 1, ours);
  // Keeps 12 of the 20 quoted header bytes, which cuts off the destination address. Verification
  // is off, so the stale checksum cannot be what rejects it.
  short_report.resize(8 + 12);
  EXPECT_FALSE(wire::read_message(Family::V4, short_report, kRouter, kId, false));
}

TEST(IcmpWire, Ipv4HeadersAreStrippedByTheirLengths) {
  Bytes packet(20, 0);
  packet[0] = 0x45;
  packet[wire::kIpv4ProtocolOffset] = 1;
  packet[12] = 127;
  packet[15] = 9;
  auto reply = echo_reply(Family::V4, kId, 1);
  packet.insert(packet.end(), reply.begin(), reply.end());
  // Set before the stray byte is appended, so the total length ends exactly at the reply.
  put16(packet, 2, static_cast<std::uint16_t>(packet.size()));
  packet.push_back(0xEE);  // bytes past the total length are not part of the message

  auto stripped = wire::strip_ipv4_header(packet);
  ASSERT_TRUE(stripped);
  EXPECT_EQ(stripped->source, net::IpAddr::v4(127, 0, 0, 9));
  EXPECT_EQ(Bytes(stripped->message.begin(), stripped->message.end()), reply);

  Bytes udp = packet;
  udp[wire::kIpv4ProtocolOffset] = 17;
  EXPECT_FALSE(wire::strip_ipv4_header(udp));
  Bytes tiny_header = packet;
  // Four words make a 16-byte header, less than the 20-byte minimum.
  tiny_header[0] = 0x44;
  EXPECT_FALSE(wire::strip_ipv4_header(tiny_header));
  EXPECT_FALSE(wire::strip_ipv4_header(Bytes(packet.begin(), packet.begin() + 19)));
}

// The input here is the bare ICMP message, with no IP header or error report around it.
TEST(IcmpWire, QuotedEchoHeadersOfTheErrorQueue) {
  auto request = wire::echo_request(Family::V6, kId, 300);
  EXPECT_EQ(wire::quoted_echo_seq(Family::V6, request, kId), 300);
  EXPECT_FALSE(wire::quoted_echo_seq(Family::V6, request, kId + 2));
  EXPECT_FALSE(wire::quoted_echo_seq(Family::V4, request, kId)) << "an ICMPv6 request is not an ICMPv4 one";
  // Six bytes hold the whole identifier but nothing of the sequence, which sits in bytes 6 and 7.
  EXPECT_FALSE(wire::quoted_echo_seq(Family::V6, std::span(request).first(6), kId));
}
