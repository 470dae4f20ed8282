/*
 * Builds echo requests and matches received ICMP messages to them by identifier. A raw IPv4 packet
 * first loses its IP header in strip_ipv4_header; the message then goes to read_message, which
 * takes the sequence from an echo reply directly and from an error report through the quoted
 * request. The outcome tables then turn type and code into a result. The functions keep no state,
 * and the byte loaders check no bounds, so a length check has to come before each load.
 */
#include "icmp/wire.h"

#include <algorithm>

namespace pelmo_core::icmp::wire {
namespace {

// Reads big-endian whatever the host order: bytes 0x12, 0x34 give 0x1234. The caller guarantees
// that at + 1 is inside the span.
std::uint16_t load16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

void store16(std::span<std::uint8_t> bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<std::uint8_t>(value);
}

net::IpAddr load_v4(std::span<const std::uint8_t> bytes, std::size_t at) {
  return net::IpAddr::v4(bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]);
}

net::IpAddr load_v6(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::array<std::uint8_t, 16> octets{};
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), 16, octets.begin());
  return net::IpAddr::v6(octets);
}

struct Codes {
  std::uint8_t type;
  std::uint8_t code;
  ProbeOutcome outcome;
};

// Reports that end an echo with something other than NoReply. Unreachable
// codes: IPv4 net 0, host 1, protocol 2, port 3, unknown net 6 and host 7,
// prohibited net 9 and host 10, net and host for the service type 11 and 12,
// administratively prohibited 13; IPv6 no route 0, prohibited 1, address 3,
// port 4, and the two refinements of prohibited, failed policy 5 and reject
// route 6.
constexpr Codes kOutcomes[] = {
    {kTimeExceededV4, 0, ProbeOutcome::TimeExceeded},
    {kUnreachableV4, 0, ProbeOutcome::Unreachable},
    {kUnreachableV4, 1, ProbeOutcome::Unreachable},
    {kUnreachableV4, 2, ProbeOutcome::Unreachable},
    {kUnreachableV4, 3, ProbeOutcome::Unreachable},
    {kUnreachableV4, 6, ProbeOutcome::Unreachable},
    {kUnreachableV4, 7, ProbeOutcome::Unreachable},
    {kUnreachableV4, 9, ProbeOutcome::Unreachable},
    {kUnreachableV4, 10, ProbeOutcome::Unreachable},
    {kUnreachableV4, 11, ProbeOutcome::Unreachable},
    {kUnreachableV4, 12, ProbeOutcome::Unreachable},
    {kUnreachableV4, 13, ProbeOutcome::Unreachable},
};
// Kept apart from the IPv4 rows because the same number differs in meaning: type 3 is unreachable
// in IPv4 but time exceeded in ICMPv6.
constexpr Codes kOutcomesV6[] = {
    {kTimeExceededV6, 0, ProbeOutcome::TimeExceeded},
    {kUnreachableV6, 0, ProbeOutcome::Unreachable},
    {kUnreachableV6, 1, ProbeOutcome::Unreachable},
    {kUnreachableV6, 3, ProbeOutcome::Unreachable},
    {kUnreachableV6, 4, ProbeOutcome::Unreachable},
    {kUnreachableV6, 5, ProbeOutcome::Unreachable},
    {kUnreachableV6, 6, ProbeOutcome::Unreachable},
};

// Error reports that quote the packet they are about: IPv4 unreachable, time
// exceeded and parameter problem; ICMPv6 unreachable, time exceeded and
// parameter problem.
bool is_error_report(Family family, std::uint8_t type) {
  if (family == Family::V4) {
    return type == kUnreachableV4 || type == kTimeExceededV4 || type == kParameterProblemV4;
  }
  return type == kUnreachableV6 || type == kTimeExceededV6 || type == kParameterProblemV6;
}

std::uint8_t echo_request_type(Family family) {
  return family == Family::V4 ? kEchoRequestV4 : kEchoRequestV6;
}

std::uint8_t echo_reply_type(Family family) {
  return family == Family::V4 ? kEchoReplyV4 : kEchoReplyV6;
}

// The quoted original of an error report (from its IP header on) when it is
// one of our echo requests: its sequence and destination.
std::optional<Report> read_quoted(Family family, std::span<const std::uint8_t> quoted,
                                  std::uint16_t identifier) {
  std::size_t header = 0;
  net::IpAddr destination;
  if (family == Family::V4) {
    if (quoted.size() < kIpv4MinHeader || quoted[0] >> 4 != 4) return std::nullopt;
    // The low nibble counts 32-bit words, so a first byte of 0x45 gives 5 * 4 = 20 bytes; a larger
    // value means options precede the ICMP header.
    header = static_cast<std::size_t>(quoted[0] & 0x0F) * 4;
    if (header < kIpv4MinHeader || quoted[kIpv4ProtocolOffset] != kProtocolIcmpV4) return std::nullopt;
    destination = load_v4(quoted, kIpv4DestinationOffset);
  } else {
    if (quoted.size() < kIpv6Header || quoted[0] >> 4 != 6) return std::nullopt;
    // Only the fixed header's next-header field is looked at, so a quote with extension headers
    // before the ICMPv6 header is not matched.
    if (quoted[kIpv6NextHeaderOffset] != kProtocolIcmpV6) return std::nullopt;
    header = kIpv6Header;
    destination = load_v6(quoted, kIpv6DestinationOffset);
  }
  // The quote must reach through the whole echo header: 28 bytes for IPv4 without options, 48 for
  // IPv6. The echo payload may be cut off.
  if (quoted.size() < header + kHeaderSize) return std::nullopt;
  auto seq = quoted_echo_seq(family, quoted.subspan(header), identifier);
  // Tests for presence, not value: sequence 0 is a valid match.
  if (!seq) return std::nullopt;
  // NoReply only holds the place until read_message sets the outcome from the outer type and code,
  // which are not visible here.
  return Report{*seq, ProbeOutcome::NoReply, destination};
}

}  // namespace

std::array<std::uint8_t, kPayloadSize> payload() {
  std::array<std::uint8_t, kPayloadSize> bytes{};
  for (std::size_t i = 0; i < kPayloadSize; ++i) bytes[i] = static_cast<std::uint8_t>(0x56 + i);
  return bytes;
}

// Adds big-endian 16-bit words in 32 bits, then folds the carries back until none is left: 0x1FFFE
// becomes 0xFFFF, whose complement is 0. Over a message that already contains its correct checksum
// the result is therefore 0, which read_message relies on.
std::uint16_t checksum(std::span<const std::uint8_t> bytes) {
  std::uint32_t sum = 0;
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) sum += static_cast<std::uint32_t>(bytes[i] << 8 | bytes[i + 1]);
  // An odd last byte counts as the high half of a word padded with zero.
  if (i < bytes.size()) sum += static_cast<std::uint32_t>(bytes[i] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

std::array<std::uint8_t, kEchoSize> echo_request(Family family, std::uint16_t identifier,
                                                 std::uint16_t seq) {
  std::array<std::uint8_t, kEchoSize> message{};
  message[0] = echo_request_type(family);
  store16(message, kIdentifierOffset, identifier);
  store16(message, kSequenceOffset, seq);
  auto body = payload();
  std::copy(body.begin(), body.end(), message.begin() + kHeaderSize);
  // Must come last: the sum covers identifier, sequence and payload, and the checksum field itself
  // has to be zero while it is computed.
  if (family == Family::V4) store16(message, kChecksumOffset, checksum(message));
  return message;
}

ProbeOutcome outcome_of(Family family, std::uint8_t type, std::uint8_t code) {
  // A reply is Ok whatever its code; the tables are searched only for other types.
  if (type == echo_reply_type(family)) return ProbeOutcome::Ok;
  std::span<const Codes> table = family == Family::V4 ? std::span<const Codes>(kOutcomes)
                                                      : std::span<const Codes>(kOutcomesV6);
  for (const Codes& row : table) {
    if (row.type == type && row.code == code) return row.outcome;
  }
  // Reports without a row end here, such as IPv4 type 3 code 4 or a parameter problem of either
  // family.
  return ProbeOutcome::NoReply;
}

std::optional<Report> read_message(Family family, std::span<const std::uint8_t> message,
                                   const net::IpAddr& from, std::uint16_t identifier,
                                   bool verify_checksum) {
  if (message.size() < kHeaderSize) return std::nullopt;
  if (verify_checksum && family == Family::V4 && checksum(message) != 0) return std::nullopt;
  std::uint8_t type = message[0];
  if (type == echo_reply_type(family)) {
    // Other processes' pings can arrive on the same socket; the identifier tells ours apart.
    if (load16(message, kIdentifierOffset) != identifier) return std::nullopt;
    return Report{load16(message, kSequenceOffset), ProbeOutcome::Ok, from};
  }
  if (!is_error_report(family, type)) return std::nullopt;
  auto report = read_quoted(family, message.subspan(kHeaderSize), identifier);
  if (!report) return std::nullopt;
  // A report about our echo is returned even when its outcome is NoReply, which differs from
  // nullopt: the echo is known to have failed, whereas nullopt says nothing about it.
  report->outcome = outcome_of(family, type, message[1]);
  return report;
}

// The returned message is a view into the packet, so the packet's buffer must outlive it.
std::optional<Ipv4Payload> strip_ipv4_header(std::span<const std::uint8_t> packet) {
  if (packet.size() < kIpv4MinHeader || packet[0] >> 4 != 4) return std::nullopt;
  std::size_t header = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
  if (header < kIpv4MinHeader || packet.size() < header) return std::nullopt;
  if (packet[kIpv4ProtocolOffset] != kProtocolIcmpV4) return std::nullopt;
  // Bytes 2 and 3 hold the packet's total length. Taking the smaller value drops trailing bytes
  // that would spoil the checksum, and never reads past what was received: total 60 with a 20-byte
  // header leaves a 40-byte message.
  std::size_t total = std::min<std::size_t>(load16(packet, 2), packet.size());
  // A length field smaller than the header would make the unsigned subtraction below wrap around.
  if (total < header) return std::nullopt;
  return Ipv4Payload{packet.subspan(header, total - header), load_v4(packet, kIpv4SourceOffset)};
}

std::optional<std::uint16_t> quoted_echo_seq(Family family, std::span<const std::uint8_t> quoted,
                                             std::uint16_t identifier) {
  if (quoted.size() < kHeaderSize) return std::nullopt;
  // The quote is the packet we sent, so its type is the request's, not the reply's.
  if (quoted[0] != echo_request_type(family)) return std::nullopt;
  if (load16(quoted, kIdentifierOffset) != identifier) return std::nullopt;
  return load16(quoted, kSequenceOffset);
}

}  // namespace pelmo_core::icmp::wire
