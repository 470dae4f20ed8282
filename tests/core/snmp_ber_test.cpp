// The BER codec: hand-checked byte vectors in both directions, and malformed
// input, which must always give an error (never a crash or a read past the end).
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "snmp/ber.h"

using namespace pelmo_core::snmp::ber;

namespace {

using K = BerError::Kind;

// Copies the characters without a terminating zero, as the wire format carries a length instead.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes encoded(const SnmpValue& v) {
  Bytes out;
  write_value(out, v);
  return out;
}

// Decodes a whole element `raw` (tag, length, content) as a value.
BerResult<SnmpValue> value_of(const Bytes& raw) {
  // read_tlv moves this view past the element it reads. Anything left over is not looked at here,
  // so a test that cares about leftovers must call read_tlv itself.
  ByteView in = raw;
  auto tlv = read_tlv(in);
  if (!tlv) return std::unexpected(tlv.error());
  return decode_value(tlv->tag, tlv->content);
}

// The tag is given for UnexpectedTag, which reports the offending octet; the other kinds are
// expected with tag 0.
BerError err(K kind, std::uint8_t t = 0) { return BerError{kind, t}; }

// version 1, community "public", GetRequest id 1, one binding sysName.0 = NULL.
const Bytes kGetSysName = {0x30, 0x26, 0x02, 0x01, 0x01, 0x04, 0x06, 'p',  'u',  'b',  'l',  'i',  'c',  0xA0,
                           0x19, 0x02, 0x01, 0x01, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x30, 0x0E, 0x30, 0x0C,
                           0x06, 0x08, 0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x05, 0x00, 0x05, 0x00};

// The same message as kGetSysName in decoded form. error_status and error_index are not set, so
// the zeros at offsets 20 and 23 of the octets depend on their defaults. Version 1 on the wire
// means SNMPv2c, and 0 means v1.
SnmpMessage get_sys_name() {
  SnmpMessage m;
  m.version = 1;
  m.community = bytes_of("public");
  m.pdu_type = PduType::GetRequest;
  m.request_id = 1;
  m.varbinds.push_back({Oid{1, 3, 6, 1, 2, 1, 1, 5, 0}, Null{}});
  return m;
}

// A response carrying one binding of every value type.
SnmpMessage every_value_response() {
  SnmpMessage m;
  m.version = 0;
  m.community = bytes_of("private");
  m.pdu_type = PduType::Response;
  // The largest positive 32-bit id, and below it a negative error index, so both ends of the
  // signed fields pass through the codec.
  m.request_id = 0x7FFFFFFF;
  m.error_status = 5;
  m.error_index = -2;
  Oid base{1, 3, 6, 1, 4, 1, 99999};
  // The values lean towards the limits: the integer needs six octets, the last arc of the object
  // id is the largest 32-bit number, and the largest Counter64 needs a leading zero octet.
  std::vector<SnmpValue> values = {
      Integer{-1234567890123},  OctetString{bytes_of("eth0")},
      Null{},                   ObjectId{{1, 3, 6, 1, 4, 1, 4294967295u}},
      IpAddress{{10, 0, 0, 1}}, Counter32{4294967295u},
      Gauge32{1000000000},      TimeTicks{123456},
      Opaque{{0x9F, 0x78, 0x04, 0x3F, 0x80}}, Counter64{std::numeric_limits<std::uint64_t>::max()},
      NoSuchObject{},           NoSuchInstance{},
      EndOfMibView{},
  };
  // Each binding gets its own name, base.0, base.1 and so on, so bindings that change places would
  // make the messages unequal.
  for (std::uint32_t i = 0; i < values.size(); ++i) m.varbinds.push_back({base.child(i), values[i]});
  return m;
}

}  // namespace

TEST(SnmpBer, HeaderLengthsInEveryForm) {
  struct Case {
    std::size_t length;
    Bytes header;
  };
  // The lengths sit on both sides of each step. Up to 127 the length is a single octet; from 128
  // on, the first octet is 0x80 plus the number of length octets that follow, so 256 becomes 82 01
  // 00.
  const Case cases[] = {
      {0, {0x04, 0x00}},
      {127, {0x04, 0x7F}},
      {128, {0x04, 0x81, 0x80}},
      {255, {0x04, 0x81, 0xFF}},
      {256, {0x04, 0x82, 0x01, 0x00}},
      {65535, {0x04, 0x82, 0xFF, 0xFF}},
      {65536, {0x04, 0x83, 0x01, 0x00, 0x00}},
      {0xFFFFFF, {0x04, 0x83, 0xFF, 0xFF, 0xFF}},
      // Three octets cannot hold it: the encoder takes four rather than cut the length.
      {0x1000000, {0x04, 0x84, 0x01, 0x00, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    Bytes out;
    write_header(out, 0x04, c.length);
    EXPECT_EQ(out, c.header) << c.length;
    // For the two largest lengths only the header is checked, because reading back would need
    // about 16 MB of content each. 65536 is still read back.
    if (c.length > 70000) continue;
    // Read back over exactly that much content.
    Bytes element = c.header;
    element.resize(element.size() + c.length, 0xAB);
    ByteView in = element;
    auto tlv = read_tlv(in);
    ASSERT_TRUE(tlv) << c.length;
    EXPECT_EQ(tlv->tag, 0x04);
    EXPECT_EQ(tlv->content.size(), c.length);
    // The element was consumed to its last octet, header included.
    EXPECT_TRUE(in.empty());
  }
}

TEST(SnmpBer, ReadTlvAcceptsLongFormsAndRefusesBadLengths) {
  struct Case {
    const char* what;
    Bytes input;
    // Holds either the expected content length or the expected error, so good and bad inputs share
    // one table.
    BerResult<std::size_t> content_length;
  };
  // At most four length octets are taken, and they need not be the shortest form. A length that
  // breaks off in the middle counts as too long, not as truncated, which the truncation test
  // further down relies on. The row with FF FF FF FF claims almost 4 GB with one octet present and
  // must be refused by comparison with what is left.
  const Case cases[] = {
      {"four length octets", {0x04, 0x84, 0x00, 0x00, 0x00, 0x02, 'h', 'i'}, 2},
      {"non-minimal long form", {0x04, 0x81, 0x02, 'h', 'i'}, 2},
      {"indefinite form", {0x30, 0x80, 0x00, 0x00}, std::unexpected(err(K::LengthTooLong))},
      {"five length octets", {0x04, 0x85, 0, 0, 0, 0, 1, 'x'}, std::unexpected(err(K::LengthTooLong))},
      {"0xFF length octet", {0x04, 0xFF, 0x00}, std::unexpected(err(K::LengthTooLong))},
      {"stops inside a long length", {0x04, 0x82, 0x01}, std::unexpected(err(K::LengthTooLong))},
      {"stops right after the tag", {0x04}, std::unexpected(err(K::Truncated))},
      {"empty", {}, std::unexpected(err(K::Truncated))},
      {"content shorter than its length", {0x04, 0x03, 'a', 'b'}, std::unexpected(err(K::Truncated))},
      {"four-octet length past the end", {0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 'a'},
       std::unexpected(err(K::Truncated))},
  };
  for (const Case& c : cases) {
    Bytes exact = c.input;  // heap buffer of exactly this size, so a read past it is caught
    ByteView in = exact;
    auto tlv = read_tlv(in);
    if (c.content_length) {
      ASSERT_TRUE(tlv) << c.what;
      EXPECT_EQ(tlv->content.size(), *c.content_length) << c.what;
    } else {
      // Has to hold before the next line, as only a failed result has an error to read.
      ASSERT_FALSE(tlv) << c.what;
      EXPECT_EQ(tlv.error(), c.content_length.error()) << c.what;
    }
  }
}

TEST(SnmpBer, IntegersAtTheirWidths) {
  constexpr auto kMin64 = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax64 = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t value;
    Bytes wire;
  };
  // Integers are written in the shortest two's complement form. 128 needs a leading 00, since 80
  // alone means -128, and -129 needs two octets, FF 7F.
  const Case cases[] = {
      {0, {0x02, 0x01, 0x00}},
      {-1, {0x02, 0x01, 0xFF}},
      {127, {0x02, 0x01, 0x7F}},
      {128, {0x02, 0x02, 0x00, 0x80}},
      {-128, {0x02, 0x01, 0x80}},
      {-129, {0x02, 0x02, 0xFF, 0x7F}},
      {256, {0x02, 0x02, 0x01, 0x00}},
      {32767, {0x02, 0x02, 0x7F, 0xFF}},
      {32768, {0x02, 0x03, 0x00, 0x80, 0x00}},
      {2147483647, {0x02, 0x04, 0x7F, 0xFF, 0xFF, 0xFF}},
      {-2147483648LL, {0x02, 0x04, 0x80, 0x00, 0x00, 0x00}},
      {4294967295LL, {0x02, 0x05, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
      {kMax64, {0x02, 0x08, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {kMin64, {0x02, 0x08, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encoded(Integer{c.value}), c.wire) << c.value;
    EXPECT_EQ(value_of(c.wire), SnmpValue(Integer{c.value})) << c.value;
  }
  // Non-minimal forms are read as numbers; lengths outside 1 to 8 are bad values.
  EXPECT_EQ(value_of({0x02, 0x03, 0x00, 0x00, 0x01}), SnmpValue(Integer{1}));
  EXPECT_EQ(value_of({0x02, 0x02, 0xFF, 0xFF}), SnmpValue(Integer{-1}));
  // Empty content is refused rather than read as zero.
  EXPECT_EQ(value_of({0x02, 0x00}).error(), err(K::BadValue));
  // Nine octets are refused although the leading ones are zero. The unsigned types are more
  // lenient and accept a ninth octet when the first is zero.
  EXPECT_EQ(value_of({0x02, 0x09, 0, 0, 0, 0, 0, 0, 0, 0, 1}).error(), err(K::BadValue));
}

TEST(SnmpBer, UnsignedTypesAtTheirWidths) {
  constexpr auto kMaxU64 = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    SnmpValue value;
    Bytes wire;
  };
  // These share the signed layout, so a value whose top bit is set gets a zero octet in front.
  // That makes the largest 32-bit value five octets long and the largest 64-bit one nine.
  const Case cases[] = {
      {Counter32{0}, {0x41, 0x01, 0x00}},
      {Counter32{127}, {0x41, 0x01, 0x7F}},
      {Counter32{128}, {0x41, 0x02, 0x00, 0x80}},
      {Counter32{4294967295u}, {0x41, 0x05, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
      {Gauge32{256}, {0x42, 0x02, 0x01, 0x00}},
      {Gauge32{0x7FFFFFFF}, {0x42, 0x04, 0x7F, 0xFF, 0xFF, 0xFF}},
      {TimeTicks{123456}, {0x43, 0x03, 0x01, 0xE2, 0x40}},
      {Counter64{0}, {0x46, 0x01, 0x00}},
      {Counter64{0x100000000ULL}, {0x46, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00}},
      {Counter64{kMaxU64}, {0x46, 0x09, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encoded(c.value), c.wire) << c.wire.size();
    EXPECT_EQ(value_of(c.wire), c.value) << c.wire.size();
  }
  // These rows are only decoded: some expect an error, and others use a longer form than the
  // encoder would choose for the same value.
  struct Decode {
    const char* what;
    Bytes wire;
    BerResult<SnmpValue> value;
  };
  // The 32-bit types drop what lies above 32 bits: 01 00 00 00 00 00 00 05 reads as 5. Counter64
  // has no such slack, so a ninth octet that is not zero is refused.
  const Decode decodes[] = {
      {"Counter32 with a sign octet", {0x41, 0x05, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}, Counter32{4294967295u}},
      {"Counter32 of eight octets keeps its low 32 bits", {0x41, 0x08, 0x01, 0, 0, 0, 0, 0, 0, 5}, Counter32{5}},
      {"TimeTicks of nine octets starting with zero", {0x43, 0x09, 0x00, 0, 0, 0, 0, 0, 0, 0, 7}, TimeTicks{7}},
      {"Counter64 of nine octets starting with zero", {0x46, 0x09, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 1},
       Counter64{0x8000000000000001ULL}},
      {"Counter64 of nine octets starting with one", {0x46, 0x09, 0x01, 0, 0, 0, 0, 0, 0, 0, 0},
       std::unexpected(err(K::BadValue))},
      {"Counter64 of ten octets", {0x46, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, std::unexpected(err(K::BadValue))},
      {"empty Gauge32", {0x42, 0x00}, std::unexpected(err(K::BadValue))},
      {"sign octet alone", {0x41, 0x01, 0x00}, Counter32{0}},
  };
  // Two results are compared, so a row matches only if both hold equal values or both hold equal
  // errors.
  for (const Decode& d : decodes) EXPECT_EQ(value_of(d.wire), d.value) << d.what;
}

TEST(SnmpBer, ObjectIdentifiersWithLargeArcs) {
  struct Case {
    Oid oid;
    Bytes content;
  };
  // The first two arcs share one number, 40 times the first plus the second: 1.3 gives 43, or
  // 0x2B. Under arc 2 the second may pass 39, so 2.999 gives 1079 = 8 * 128 + 55, written 88 37.
  // Each number is cut into groups of seven bits, with the top bit set on all octets but the last.
  const Case cases[] = {
      {{1, 3, 6, 1, 2, 1, 2, 2, 1, 10}, {0x2B, 0x06, 0x01, 0x02, 0x01, 0x02, 0x02, 0x01, 0x0A}},
      {{1, 3, 6, 1, 2, 1, 1, 1, 0}, {0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x01, 0x00}},
      {{0, 0}, {0x00}},
      {{0, 39}, {0x27}},
      {{1, 0}, {0x28}},
      {{2, 0}, {0x50}},
      {{2, 999}, {0x88, 0x37}},
      {{1, 3, 127, 128, 16383, 16384}, {0x2B, 0x7F, 0x81, 0x00, 0xFF, 0x7F, 0x81, 0x80, 0x00}},
      {{1, 3, 0x200000, 0x10000000}, {0x2B, 0x81, 0x80, 0x80, 0x00, 0x81, 0x80, 0x80, 0x80, 0x00}},
      {{1, 3, 4294967295u}, {0x2B, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F}},
      // A first sub-identifier of 32 bits: arc 2 takes what is left over 80.
      {{2, 4294967215u}, {0x8F, 0xFF, 0xFF, 0xFF, 0x7F}},
  };
  for (const Case& c : cases) {
    // A single length octet is enough, as the contents in the table stay far below 128 octets.
    Bytes wire = {0x06, static_cast<std::uint8_t>(c.content.size())};
    wire.insert(wire.end(), c.content.begin(), c.content.end());
    Bytes out;
    write_oid(out, c.oid);
    EXPECT_EQ(out, wire) << to_string(c.oid);
    EXPECT_EQ(decode_oid(c.content), c.oid) << to_string(c.oid);
  }
  // Fewer than two arcs have no form of their own: empty content, read back as no arcs.
  for (const Oid& short_oid : {Oid{}, Oid{1}}) {
    Bytes out;
    write_oid(out, short_oid);
    EXPECT_EQ(out, (Bytes{0x06, 0x00}));
  }
  // No content is an empty identifier, not an error, so a lone arc 1 is lost on the way out and
  // back.
  EXPECT_EQ(decode_oid({}), Oid{});

  // The last octet has its top bit set and so promises another one that never comes.
  EXPECT_EQ(decode_oid(Bytes{0x2B, 0x06, 0x86}).error(), err(K::Truncated));
  EXPECT_EQ(decode_oid(Bytes{0x86}).error(), err(K::Truncated));
  // 2^32 needs 33 bits.
  EXPECT_EQ(decode_oid(Bytes{0x2B, 0x90, 0x80, 0x80, 0x80, 0x00}).error(), err(K::BadValue));
  // Six groups make up to 42 bits. An arc that does not fit is refused, not cut down as a
  // Counter32 would be.
  EXPECT_EQ(decode_oid(Bytes{0x2B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}).error(), err(K::BadValue));
  EXPECT_EQ(to_string(Oid{1, 3, 6, 1, 4, 1, 9}), "1.3.6.1.4.1.9");
  EXPECT_EQ(to_string(Oid{}), "");
}

TEST(SnmpBer, OidOrderAndPrefixes) {
  Oid column{1, 3, 6, 1, 2, 1, 2, 2, 1, 2};
  EXPECT_TRUE(column.child(7).starts_with(column));
  EXPECT_TRUE(column.starts_with(column));
  // A longer identifier cannot be a prefix of a shorter one.
  EXPECT_FALSE(column.starts_with(column.child(1)));
  EXPECT_FALSE((Oid{1, 3, 6, 1, 2, 1, 2, 2, 1, 3, 1}).starts_with(column));
  // A prefix sorts before everything beneath it.
  EXPECT_LT(column, column.child(0));
  // Arcs compare as numbers; as text, "10" would come before "2".
  EXPECT_LT(column.child(2), column.child(10));
  // Even the highest possible row of column 2 comes before column 3, so the rows of a column lie
  // together in the order.
  EXPECT_LT(column.child(4294967295u), (Oid{1, 3, 6, 1, 2, 1, 2, 2, 1, 3}));
}

TEST(SnmpBer, OtherValueTypes) {
  struct Case {
    const char* what;
    Bytes wire;
    BerResult<SnmpValue> value;
    // True where encoding the value must give the same octets again. It has to be false for rows
    // that expect an error, since there is no value to encode, and for rows whose surplus content
    // is dropped, such as 05 01 00, which would be written as 05 00.
    bool round_trip;
  };
  // Null and the exception values ignore content they should not have, while an IP address must be
  // exactly four octets.
  const Case cases[] = {
      {"ip address", {0x40, 0x04, 10, 0, 0, 1}, IpAddress{{10, 0, 0, 1}}, true},
      {"short ip address", {0x40, 0x03, 10, 0, 0}, std::unexpected(err(K::BadValue)), false},
      {"long ip address", {0x40, 0x05, 10, 0, 0, 1, 2}, std::unexpected(err(K::BadValue)), false},
      {"octet string", {0x04, 0x04, 'e', 't', 'h', '0'}, OctetString{bytes_of("eth0")}, true},
      {"empty octet string", {0x04, 0x00}, OctetString{}, true},
      {"opaque", {0x44, 0x02, 0x9F, 0x78}, Opaque{{0x9F, 0x78}}, true},
      {"null", {0x05, 0x00}, Null{}, true},
      {"null with content", {0x05, 0x01, 0x00}, Null{}, false},
      {"object id", {0x06, 0x03, 0x2B, 0x06, 0x01}, ObjectId{{1, 3, 6, 1}}, true},
      {"broken object id", {0x06, 0x02, 0x2B, 0x86}, std::unexpected(err(K::Truncated)), false},
      {"noSuchObject", {0x80, 0x00}, NoSuchObject{}, true},
      {"noSuchInstance", {0x81, 0x00}, NoSuchInstance{}, true},
      {"endOfMibView", {0x82, 0x00}, EndOfMibView{}, true},
      {"endOfMibView with content", {0x82, 0x01, 0xAA}, EndOfMibView{}, false},
      {"unknown application tag", {0x47, 0x01, 0x00}, std::unexpected(err(K::UnexpectedTag, 0x47)), false},
      {"sequence as a value", {0x30, 0x00}, std::unexpected(err(K::UnexpectedTag, 0x30)), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(value_of(c.wire), c.value) << c.what;
    if (c.round_trip) {
      EXPECT_EQ(encoded(*c.value), c.wire) << c.what;
    }
  }
  EXPECT_TRUE(is_exception(NoSuchInstance{}));
  // Null is an ordinary value, as it stands in for the value in requests, and must not be taken
  // for a missing object.
  EXPECT_FALSE(is_exception(Null{}));
}

TEST(SnmpBer, EncodesAHandCheckedRequest) {
  // The stale octet would show up in front of the message if the buffer were only appended to.
  Bytes out = {0xEE};  // the encoder clears what the buffer held
  encode_message(get_sys_name(), out);
  EXPECT_EQ(out, kGetSysName);
  auto back = decode_message(kGetSysName);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, get_sys_name());
}

// GetBulk has the same layout as other requests, but its two integers after the request id mean
// something else. They have no fields of their own and travel in error_status and error_index.
TEST(SnmpBer, GetBulkCarriesRepetitionsInTheErrorFields) {
  SnmpMessage m;
  m.version = 1;
  m.community = bytes_of("c");
  m.pdu_type = PduType::GetBulkRequest;
  // 300 does not fit in one octet, so the request id appears as 02 02 01 2C and the enclosing
  // lengths have to allow for it.
  m.request_id = 300;
  m.error_status = 0;   // non-repeaters
  m.error_index = 10;   // max-repetitions
  m.varbinds.push_back({Oid{1, 3, 6, 1, 2, 1, 2, 2, 1, 2}, Null{}});
  Bytes out;
  encode_message(m, out);
  const Bytes want = {0x30, 0x23, 0x02, 0x01, 0x01, 0x04, 0x01, 'c',  0xA5, 0x1B, 0x02, 0x02,
                      0x01, 0x2C, 0x02, 0x01, 0x00, 0x02, 0x01, 0x0A, 0x30, 0x0F, 0x30, 0x0D,
                      0x06, 0x09, 0x2B, 0x06, 0x01, 0x02, 0x01, 0x02, 0x02, 0x01, 0x02, 0x05, 0x00};
  EXPECT_EQ(out, want);
  EXPECT_EQ(decode_message(out), m);
}

TEST(SnmpBer, EveryValueTypeRoundTripsInAMessage) {
  SnmpMessage m = every_value_response();
  Bytes out;
  encode_message(m, out);
  auto back = decode_message(out);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, m);

  // A community long enough for a long-form length at every level.
  m.community.assign(300, 'x');
  // Uses the same buffer again, which works because the encoder empties it first.
  encode_message(m, out);
  // 0x82 announces two length octets, so the message is more than 255 octets long.
  EXPECT_EQ(out[1], 0x82);
  EXPECT_EQ(decode_message(out), m);
}

TEST(SnmpBer, EmptyBindingListAndTrailingOctets) {
  SnmpMessage m = get_sys_name();
  m.varbinds.clear();
  Bytes out;
  encode_message(m, out);
  ASSERT_GE(out.size(), 2u);
  // An empty list is still written, as a sequence of length zero, and the message ends with it.
  EXPECT_EQ(out[out.size() - 2], 0x30);
  EXPECT_EQ(out[out.size() - 1], 0x00);
  EXPECT_EQ(decode_message(out), m);

  // Octets after the message, and after a binding's value, are ignored.
  Bytes padded = kGetSysName;
  // The outer length still says 38, so the two added octets lie outside the message.
  padded.insert(padded.end(), {0xDE, 0xAD});
  EXPECT_EQ(decode_message(padded), get_sys_name());
  // Here a second NULL lies inside the binding, and the four enclosing lengths are each two higher
  // than in kGetSysName: 28, 1B, 10 and 0E instead of 26, 19, 0E and 0C.
  Bytes extra = {0x30, 0x28, 0x02, 0x01, 0x01, 0x04, 0x06, 'p',  'u',  'b',  'l',  'i',  'c',  0xA0,
                 0x1B, 0x02, 0x01, 0x01, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x30, 0x10, 0x30, 0x0E,
                 0x06, 0x08, 0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x05, 0x00, 0x05, 0x00, 0x05, 0x00};
  EXPECT_EQ(decode_message(extra), get_sys_name());
}

TEST(SnmpBer, PduTagsAndIntegerFields) {
  Bytes raw = kGetSysName;
  // Offset 13 is the tag of the PDU. The decoder keeps the octet as it is, so the message can be
  // written again unchanged.
  raw[13] = 0xA4;  // a tag without a name of its own
  auto m = decode_message(raw);
  ASSERT_TRUE(m);
  EXPECT_EQ(static_cast<std::uint8_t>(m->pdu_type), 0xA4);
  Bytes again;
  encode_message(*m, again);
  EXPECT_EQ(again, raw);

  // PDU integers keep their low 32 bits; the version keeps 64.
  SnmpMessage wide = get_sys_name();
  wide.version = 0x123456789LL;
  Bytes out;
  encode_message(wide, out);
  EXPECT_EQ(decode_message(out)->version, 0x123456789LL);
  // The request id is five octets long, 01 00 00 00 05, which is 2^32 + 5 and leaves 5 after the
  // cut. The status FF shows that the sign is kept.
  Bytes id40 = {0x30, 0x16, 0x02, 0x01, 0x00, 0x04, 0x00, 0xA2, 0x0F, 0x02, 0x05, 0x01,
                0x00, 0x00, 0x00, 0x05, 0x02, 0x01, 0xFF, 0x02, 0x01, 0x02, 0x30, 0x00};
  auto cut = decode_message(id40);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->request_id, 5);
  EXPECT_EQ(cut->error_status, -1);
  EXPECT_EQ(cut->error_index, 2);
}

TEST(SnmpBer, MalformedMessages) {
  struct Case {
    const char* what;
    // The offsets follow the layout of the 40 octets: version at 2, community at 5, PDU at 13,
    // request id at 15, binding list at 24, binding at 26, name at 28 and value at 38. Each length
    // stands one after its tag.
    std::size_t at;  // offset into kGetSysName to overwrite
    Bytes with;
    BerError error;
  };
  // Where a length is changed, it is by just one: 0x0D claims 13 octets for a binding with 12
  // left, and 0x27 claims 39 for a message with 38. An emptied version is a bad value, not a
  // truncation, because the element itself is complete.
  const Case cases[] = {
      {"not a sequence", 0, {0x31}, err(K::UnexpectedTag, 0x31)},
      {"version not an integer", 2, {0x04}, err(K::UnexpectedTag, 0x04)},
      {"version without content", 3, {0x00, 0x05, 0x00}, err(K::BadValue)},
      {"community not an octet string", 5, {0x02}, err(K::UnexpectedTag, 0x02)},
      {"request id not an integer", 15, {0x05}, err(K::UnexpectedTag, 0x05)},
      {"binding list not a sequence", 24, {0x31}, err(K::UnexpectedTag, 0x31)},
      {"binding not a sequence", 26, {0x04}, err(K::UnexpectedTag, 0x04)},
      {"name not an object identifier", 28, {0x04}, err(K::UnexpectedTag, 0x04)},
      {"value of an unknown tag", 38, {0x47}, err(K::UnexpectedTag, 0x47)},
      {"name cut inside a sub-identifier", 37, {0x86}, err(K::Truncated)},
      {"binding longer than its list", 27, {0x0D}, err(K::Truncated)},
      {"message longer than the datagram", 1, {0x27}, err(K::Truncated)},
      {"indefinite length", 1, {0x80}, err(K::LengthTooLong)},
  };
  for (const Case& c : cases) {
    Bytes raw = kGetSysName;
    // Overwrites in place and never lengthens the message, so the replacement must end within the
    // 40 octets.
    std::copy(c.with.begin(), c.with.end(), raw.begin() + static_cast<std::ptrdiff_t>(c.at));
    auto m = decode_message(raw);
    ASSERT_FALSE(m) << c.what;
    EXPECT_EQ(m.error(), c.error) << c.what;
  }
  // A binding with a name but no value.
  Bytes no_value = {0x30, 0x1D, 0x02, 0x01, 0x01, 0x04, 0x00, 0xA2, 0x16, 0x02, 0x01, 0x01, 0x02, 0x01, 0x00,
                    0x02, 0x01, 0x00, 0x30, 0x0B, 0x30, 0x09, 0x06, 0x07, 0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x05};
  // The binding is complete by its own length of nine, all of it taken up by the name. Looking for
  // the value then finds nothing to read.
  EXPECT_EQ(decode_message(no_value).error(), err(K::Truncated));
  EXPECT_EQ(decode_message({}).error(), err(K::Truncated));
}

// The full length is left out of both loops, since it is the one size that decodes.
TEST(SnmpBer, EveryTruncationIsAnError) {
  // Short lengths only: every cut is "truncated".
  for (std::size_t n = 0; n < kGetSysName.size(); ++n) {
    Bytes cut(kGetSysName.begin(), kGetSysName.begin() + static_cast<std::ptrdiff_t>(n));
    auto m = decode_message(cut);
    ASSERT_FALSE(m) << n;
    EXPECT_EQ(m.error(), err(K::Truncated)) << n;
  }
  // Long-form lengths: a cut inside length octets is "length too long", any other "truncated".
  SnmpMessage big = every_value_response();
  big.community.assign(200, 'y');
  Bytes full;
  encode_message(big, full);
  // The loop below depends on this header form: tag, 0x82 and two length octets. With another
  // form, the cuts inside the length would fall elsewhere.
  ASSERT_EQ(full[1], 0x82);
  for (std::size_t n = 0; n < full.size(); ++n) {
    Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    auto m = decode_message(cut);
    ASSERT_FALSE(m) << n;
    // A cut at 2 leaves no length octet and a cut at 3 leaves one of the two. A cut at 1 leaves
    // only the tag, and from 4 on the header is whole but the content is short.
    K want = (n == 2 || n == 3) ? K::LengthTooLong : K::Truncated;
    EXPECT_EQ(m.error().kind, want) << n;
  }
}

TEST(SnmpBer, CorruptedOctetsNeverReadPastTheEnd) {
  // Every octet of a message replaced by values that upset lengths and tags;
  // each result is an error or a message, and the sanitizer build checks the reads.
  SnmpMessage m = every_value_response();
  Bytes full;
  encode_message(m, full);
  std::size_t decoded = 0;
  for (std::size_t i = 0; i < full.size(); ++i) {
    // The values cover empty content, the longest short length, the indefinite form, one and four
    // length octets, the first refused count of five, and all bits set.
    for (std::uint8_t v : {0x00, 0x01, 0x7F, 0x80, 0x81, 0x84, 0x85, 0xFF}) {
      Bytes copy = full;
      copy[i] = v;
      // No particular outcome is expected for a single change, as some octets are plain content
      // where another value is just as valid.
      if (decode_message(copy)) ++decoded;
    }
  }
  // Guards against a decoder that refuses everything, which would pass the loop without ever
  // reaching the inner reads.
  EXPECT_GT(decoded, 0u);
}

TEST(SnmpBer, ErrorTexts) {
  EXPECT_EQ(err(K::Truncated).to_string(), "truncated");
  EXPECT_EQ(err(K::UnexpectedTag, 0x31).to_string(), "unexpected tag 0x31");
  // The tag is always shown with two lower-case hex digits; the kinds other than UnexpectedTag
  // leave it out of their text.
  EXPECT_EQ(err(K::UnexpectedTag, 0x0A).to_string(), "unexpected tag 0x0a");
  EXPECT_EQ(err(K::LengthTooLong).to_string(), "length too long");
  EXPECT_EQ(err(K::BadValue).to_string(), "bad value");
}
