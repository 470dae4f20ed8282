#pragma once

// ICMP and ICMPv6 echo messages and the error reports that quote them: the one
// place that knows their bytes. Offsets are from the start of the ICMP header
// unless said otherwise; multi-byte fields are in network byte order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "icmp/probe.h"
#include "base/ip.h"

namespace pelmo_core::icmp::wire {

inline constexpr std::size_t kHeaderSize = 8;  // type, code, checksum, identifier, sequence
inline constexpr std::size_t kChecksumOffset = 2;
inline constexpr std::size_t kIdentifierOffset = 4;
inline constexpr std::size_t kSequenceOffset = 6;
inline constexpr std::size_t kPayloadSize = 32;
inline constexpr std::size_t kEchoSize = kHeaderSize + kPayloadSize;

// Message types.
inline constexpr std::uint8_t kEchoReplyV4 = 0;
inline constexpr std::uint8_t kUnreachableV4 = 3;
inline constexpr std::uint8_t kEchoRequestV4 = 8;
inline constexpr std::uint8_t kTimeExceededV4 = 11;
inline constexpr std::uint8_t kParameterProblemV4 = 12;
inline constexpr std::uint8_t kUnreachableV6 = 1;
inline constexpr std::uint8_t kTimeExceededV6 = 3;
inline constexpr std::uint8_t kParameterProblemV6 = 4;
inline constexpr std::uint8_t kEchoRequestV6 = 128;
inline constexpr std::uint8_t kEchoReplyV6 = 129;

// IP headers as far as the quoted original of an error report is read.
inline constexpr std::uint8_t kProtocolIcmpV4 = 1;
inline constexpr std::uint8_t kProtocolIcmpV6 = 58;
inline constexpr std::size_t kIpv4MinHeader = 20;
inline constexpr std::size_t kIpv4ProtocolOffset = 9;
inline constexpr std::size_t kIpv4SourceOffset = 12;
inline constexpr std::size_t kIpv4DestinationOffset = 16;
inline constexpr std::size_t kIpv6Header = 40;
inline constexpr std::size_t kIpv6NextHeaderOffset = 6;
inline constexpr std::size_t kIpv6DestinationOffset = 24;

// The payload of every echo: the bytes 0x56, 0x57, ..., 0x75.
std::array<std::uint8_t, kPayloadSize> payload();

// The Internet checksum (RFC 1071) of `bytes`.
std::uint16_t checksum(std::span<const std::uint8_t> bytes);

// An echo request of `family` with `identifier`, `seq` and the payload. The
// IPv4 checksum is filled in; an ICMPv6 checksum covers a pseudo header only
// the system knows, so the system fills it in and it is left 0 here.
std::array<std::uint8_t, kEchoSize> echo_request(Family family, std::uint16_t identifier,
                                                 std::uint16_t seq);

// The outcome that an ICMP message of `type` and `code` gives an echo: Ok for
// an echo reply; TimeExceeded for TTL or hop limit expiry in transit;
// Unreachable for the unreachable codes that name the network, the host, the
// protocol, the port or an administrative prohibition; NoReply for any other.
ProbeOutcome outcome_of(Family family, std::uint8_t type, std::uint8_t code);

// A received message about one of our echoes.
struct Report {
  std::uint16_t seq = 0;
  ProbeOutcome outcome = ProbeOutcome::NoReply;
  // Where the echo was sent: the replying host for an echo reply, the
  // destination of the quoted original for an error report.
  net::IpAddr target;
};

// What an ICMP message (from its ICMP header on) says about the echoes with
// `identifier`, received from `from`: an echo reply carrying `identifier`, or
// an error report whose quoted original is an echo request of ours. None for
// anything else: other types, other identifiers, cut-short or malformed
// messages, a wrong checksum when `verify_checksum` is set (IPv4 only; the
// system verifies ICMPv6 checksums itself).
std::optional<Report> read_message(Family family, std::span<const std::uint8_t> message,
                                   const net::IpAddr& from, std::uint16_t identifier,
                                   bool verify_checksum);

// The ICMP message inside an IPv4 packet as a raw socket receives it, and the
// packet's source address; none for a malformed or non-ICMP packet.
struct Ipv4Payload {
  std::span<const std::uint8_t> message;
  net::IpAddr source;
};
std::optional<Ipv4Payload> strip_ipv4_header(std::span<const std::uint8_t> packet);

// The echo request quoted by an error report that a datagram socket queues on
// its error queue: its sequence when it is an echo request with `identifier`.
std::optional<std::uint16_t> quoted_echo_seq(Family family, std::span<const std::uint8_t> quoted,
                                             std::uint16_t identifier);

}  // namespace pelmo_core::icmp::wire
