#pragma once

// The subset of BER that SNMP v1 and v2c messages use: a pure codec with no I/O.
// Every tag and type code of that subset is defined here, once.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace pelmo_core::snmp::ber {

// Tag octets. Tags are single octets: the high-tag-number form never occurs.
namespace tag {
inline constexpr std::uint8_t kInteger = 0x02;
inline constexpr std::uint8_t kOctetString = 0x04;
inline constexpr std::uint8_t kNull = 0x05;
inline constexpr std::uint8_t kObjectId = 0x06;
inline constexpr std::uint8_t kSequence = 0x30;
inline constexpr std::uint8_t kIpAddress = 0x40;
inline constexpr std::uint8_t kCounter32 = 0x41;
inline constexpr std::uint8_t kGauge32 = 0x42;  // also Unsigned32
inline constexpr std::uint8_t kTimeTicks = 0x43;
inline constexpr std::uint8_t kOpaque = 0x44;
inline constexpr std::uint8_t kCounter64 = 0x46;
inline constexpr std::uint8_t kNoSuchObject = 0x80;
inline constexpr std::uint8_t kNoSuchInstance = 0x81;
inline constexpr std::uint8_t kEndOfMibView = 0x82;
}  // namespace tag

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// An object identifier: a list of 32-bit arcs (1.3.6.1.2.1.1.1.0 has nine).
// Ordering is arc by arc; a longer identifier with an equal start is greater.
struct Oid {
  std::vector<std::uint32_t> arcs;

  Oid() = default;
  Oid(std::initializer_list<std::uint32_t> list) : arcs(list) {}
  explicit Oid(std::vector<std::uint32_t> list) : arcs(std::move(list)) {}

  // A copy with `arc` appended.
  Oid child(std::uint32_t arc) const;
  // True when the first arcs of this identifier are those of `prefix`.
  bool starts_with(const Oid& prefix) const;

  auto operator<=>(const Oid&) const = default;
  bool operator==(const Oid&) const = default;
};

// The arcs in decimal joined by dots; empty for no arcs.
std::string to_string(const Oid& oid);

// The value types of SNMPv2-SMI, one record each.
struct Integer {
  std::int64_t value = 0;
  bool operator==(const Integer&) const = default;
};
struct OctetString {
  Bytes bytes;
  bool operator==(const OctetString&) const = default;
};
struct Null {
  bool operator==(const Null&) const = default;
};
struct ObjectId {
  Oid oid;
  bool operator==(const ObjectId&) const = default;
};
struct IpAddress {
  std::array<std::uint8_t, 4> octets{};
  bool operator==(const IpAddress&) const = default;
};
struct Counter32 {
  std::uint32_t value = 0;
  bool operator==(const Counter32&) const = default;
};
struct Gauge32 {
  std::uint32_t value = 0;
  bool operator==(const Gauge32&) const = default;
};
struct TimeTicks {
  std::uint32_t value = 0;  // hundredths of a second
  bool operator==(const TimeTicks&) const = default;
};
struct Opaque {
  Bytes bytes;
  bool operator==(const Opaque&) const = default;
};
struct Counter64 {
  std::uint64_t value = 0;
  bool operator==(const Counter64&) const = default;
};
struct NoSuchObject {
  bool operator==(const NoSuchObject&) const = default;
};
struct NoSuchInstance {
  bool operator==(const NoSuchInstance&) const = default;
};
struct EndOfMibView {
  bool operator==(const EndOfMibView&) const = default;
};

using SnmpValue = std::variant<Integer, OctetString, Null, ObjectId, IpAddress, Counter32, Gauge32,
                               TimeTicks, Opaque, Counter64, NoSuchObject, NoSuchInstance, EndOfMibView>;

// True for noSuchObject, noSuchInstance and endOfMibView.
bool is_exception(const SnmpValue& value);

struct VarBind {
  Oid oid;
  SnmpValue value;
  bool operator==(const VarBind&) const = default;
};

// A PDU type is its tag octet. Tags without a name here ("other" PDUs, 0xA4
// included) are kept as their raw value.
enum class PduType : std::uint8_t {
  GetRequest = 0xA0,
  GetNextRequest = 0xA1,
  Response = 0xA2,
  SetRequest = 0xA3,
  GetBulkRequest = 0xA5,
};

// One SNMP message, in either direction.
struct SnmpMessage {
  std::int64_t version = 0;  // 0 for v1, 1 for v2c
  Bytes community;
  PduType pdu_type = PduType::GetRequest;
  std::int32_t request_id = 0;
  std::int32_t error_status = 0;  // non-repeaters in a GetBulkRequest
  std::int32_t error_index = 0;   // max-repetitions in a GetBulkRequest
  std::vector<VarBind> varbinds;

  bool operator==(const SnmpMessage&) const = default;
};

struct BerError {
  enum class Kind : std::uint8_t { Truncated, UnexpectedTag, LengthTooLong, BadValue };

  Kind kind = Kind::Truncated;
  std::uint8_t tag = 0;  // the tag found, for UnexpectedTag

  // "truncated", "unexpected tag 0x31", "length too long", "bad value".
  std::string to_string() const;
  bool operator==(const BerError&) const = default;
};

template <class T>
using BerResult = std::expected<T, BerError>;

// One element: its tag and a view of its content inside the decoded buffer.
struct Tlv {
  std::uint8_t tag = 0;
  ByteView content;
};

// Decoding. Views point into the caller's buffer, which must outlive them.

// Reads the element at the front of `in` and moves `in` past it. Lengths take
// the short form or the long form with one to four octets.
BerResult<Tlv> read_tlv(ByteView& in);
BerResult<Oid> decode_oid(ByteView content);
BerResult<SnmpValue> decode_value(std::uint8_t tag, ByteView content);
// The first element of `datagram` as a message; octets after it are ignored.
// The first error met is the result; nothing partial is returned.
BerResult<SnmpMessage> decode_message(ByteView datagram);

// Encoding. Writers append to `out`; nothing here fails.

// A tag and the shortest length form (four length octets only from 2^24 on).
void write_header(Bytes& out, std::uint8_t tag, std::size_t length);
// An INTEGER in its shortest two's-complement form.
void write_integer(Bytes& out, std::int64_t value);
// An unsigned number under `tag`, without leading zero octets but with one
// zero octet in front of a set top bit.
void write_unsigned(Bytes& out, std::uint8_t tag, std::uint64_t value);
// An OBJECT IDENTIFIER; one of fewer than two arcs has empty content.
void write_oid(Bytes& out, const Oid& oid);
void write_value(Bytes& out, const SnmpValue& value);
// Puts the header of `tag` in front of everything written since `start`.
void wrap(Bytes& out, std::uint8_t tag, std::size_t start);
// Clears `out` and writes the message's datagram into it.
void encode_message(const SnmpMessage& message, Bytes& out);

}  // namespace pelmo_core::snmp::ber
