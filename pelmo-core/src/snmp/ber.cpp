/*
 * Decodes SNMP datagrams into message records and encodes them back. Decoding goes from the
 * outside in: read_tlv cuts one element off the front of a view, and the functions above it
 * descend into its content, passing the first error up. Encoding goes the other way: content is
 * appended first, and wrap then puts the header in front once the length is known. No state is
 * kept between calls; the position lives in the caller's view or output vector.
 */
#include "snmp/ber.h"

#include <algorithm>

#include <fmt/format.h>

namespace pelmo_core::snmp::ber {

namespace {

constexpr std::uint8_t kLongLength = 0x80;  // set in the first length octet of the long form
constexpr std::size_t kMaxLengthOctets = 4;
constexpr std::size_t kMaxNumberOctets = 8;
// Shifting 0x1FFFFFF left by 7 and adding a full group of 0x7F gives exactly 0xFFFFFFFF; any
// larger value would lose its top bits.
constexpr std::uint32_t kLastSubidSafe = 0x1FFFFFF;  // one more base-128 group still fits 32 bits

std::unexpected<BerError> error(BerError::Kind kind, std::uint8_t found = 0) {
  return std::unexpected(BerError{kind, found});
}

// Big-endian two's complement of 1 to 8 octets, sign-extended from the first.
BerResult<std::int64_t> signed_number(ByteView content) {
  if (content.empty() || content.size() > kMaxNumberOctets) return error(BerError::Kind::BadValue);
  // Starting from all ones makes the unused upper octets carry the sign: FF 7F ends as -129, while
  // 00 80 starts from zero and ends as 128.
  std::uint64_t v = (content[0] & 0x80) ? ~std::uint64_t{0} : 0;
  for (std::uint8_t octet : content) v = (v << 8) | octet;
  return static_cast<std::int64_t>(v);
}

// Big-endian unsigned of 1 to 8 octets; a ninth leading zero octet (the sign
// octet of a value with its top bit set) is dropped first.
BerResult<std::uint64_t> unsigned_number(ByteView content) {
  if (content.size() == kMaxNumberOctets + 1 && content[0] == 0) content = content.subspan(1);
  if (content.empty() || content.size() > kMaxNumberOctets) return error(BerError::Kind::BadValue);
  std::uint64_t v = 0;
  for (std::uint8_t octet : content) v = (v << 8) | octet;
  return v;
}

// The view has already moved past the element when the tag turns out wrong, so a caller cannot
// retry the same element with another tag.
BerResult<Tlv> expect(ByteView& in, std::uint8_t wanted) {
  auto tlv = read_tlv(in);
  if (!tlv) return tlv;
  if (tlv->tag != wanted) return error(BerError::Kind::UnexpectedTag, tlv->tag);
  return tlv;
}

BerResult<std::int64_t> read_integer(ByteView& in) {
  auto tlv = expect(in, tag::kInteger);
  if (!tlv) return std::unexpected(tlv.error());
  return signed_number(tlv->content);
}

// Keeps the low 32 bits of a number of up to eight octets instead of refusing a wide one: 00 FF FF
// FF FF reads as -1.
BerResult<std::int32_t> read_integer32(ByteView& in) {
  auto v = read_integer(in);
  if (!v) return std::unexpected(v.error());
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
}

// Moves the list view past the whole pair at once, then works on a separate view of its content.
// Octets after the value inside the pair are ignored.
BerResult<VarBind> read_varbind(ByteView& list) {
  auto seq = expect(list, tag::kSequence);
  if (!seq) return std::unexpected(seq.error());
  ByteView body = seq->content;
  auto name = expect(body, tag::kObjectId);
  if (!name) return std::unexpected(name.error());
  auto oid = decode_oid(name->content);
  if (!oid) return std::unexpected(oid.error());
  auto raw = read_tlv(body);
  if (!raw) return std::unexpected(raw.error());
  auto value = decode_value(raw->tag, raw->content);
  if (!value) return std::unexpected(value.error());
  return VarBind{std::move(*oid), std::move(*value)};
}

void write_subid(Bytes& out, std::uint32_t v) {
  // Five groups of 7 bits cover all 32 bits. They are collected lowest first and written highest
  // first, with the top bit set on each but the last: 300 gives 0x2C and 0x02, written as 82 2C.
  // The do loop runs once even for 0, which needs one octet.
  std::array<std::uint8_t, 5> groups{};
  std::size_t n = 0;
  do {
    groups[n++] = static_cast<std::uint8_t>(v & 0x7F);
    v >>= 7;
  } while (v != 0);
  while (n > 1) out.push_back(static_cast<std::uint8_t>(groups[--n] | 0x80));
  out.push_back(groups[0]);
}

void write_bytes(Bytes& out, std::uint8_t t, const Bytes& bytes) {
  write_header(out, t, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The header of (tag, length) in `buf`; answers its size.
std::size_t header(std::array<std::uint8_t, 6>& buf, std::uint8_t t, std::size_t length) {
  // The buffer's six octets are the tag, the first length octet and up to four more. A length of
  // 127 takes the short form 7F, 128 becomes 81 80 and 300 becomes 82 01 2C.
  buf[0] = t;
  if (length < 0x80) {
    buf[1] = static_cast<std::uint8_t>(length);
    return 2;
  }
  std::size_t n = length < 0x100 ? 1 : length < 0x10000 ? 2 : length < 0x1000000 ? 3 : 4;
  buf[1] = static_cast<std::uint8_t>(kLongLength | n);
  for (std::size_t i = 0; i < n; ++i) buf[2 + i] = static_cast<std::uint8_t>(length >> (8 * (n - 1 - i)));
  return 2 + n;
}

}  // namespace

Oid Oid::child(std::uint32_t arc) const {
  Oid out = *this;
  out.arcs.push_back(arc);
  return out;
}

bool Oid::starts_with(const Oid& prefix) const {
  // The size test has to come first, because std::equal reads as many arcs from this identifier as
  // the prefix has.
  return prefix.arcs.size() <= arcs.size() && std::equal(prefix.arcs.begin(), prefix.arcs.end(), arcs.begin());
}

std::string to_string(const Oid& oid) { return fmt::format("{}", fmt::join(oid.arcs, ".")); }

bool is_exception(const SnmpValue& value) {
  return std::holds_alternative<NoSuchObject>(value) || std::holds_alternative<NoSuchInstance>(value) ||
         std::holds_alternative<EndOfMibView>(value);
}

std::string BerError::to_string() const {
  switch (kind) {
    case Kind::Truncated: return "truncated";
    case Kind::UnexpectedTag: return fmt::format("unexpected tag 0x{:02x}", tag);
    case Kind::LengthTooLong: return "length too long";
    case Kind::BadValue: return "bad value";
  }
  return "bad value";
}

// On failure the view stays where it was, since it is moved only after every check has passed.
BerResult<Tlv> read_tlv(ByteView& in) {
  if (in.size() < 2) return error(BerError::Kind::Truncated);
  std::uint8_t t = in[0];
  std::uint8_t first = in[1];
  std::size_t pos = 2;
  std::size_t length = first;
  if (first & kLongLength) {
    std::size_t n = first & 0x7F;
    // Refuses 0x80, the indefinite form, as well as more than four length octets. A buffer that
    // ends inside the length octets also gives LengthTooLong, not Truncated. A long form with a
    // needlessly large octet count, such as 81 05, is accepted.
    if (n < 1 || n > kMaxLengthOctets || in.size() - pos < n) return error(BerError::Kind::LengthTooLong);
    length = 0;
    for (std::size_t i = 0; i < n; ++i) length = (length << 8) | in[pos++];
  }
  // pos never exceeds the size here, so the subtraction cannot wrap. Comparing this way also
  // avoids adding an untested length to pos.
  if (in.size() - pos < length) return error(BerError::Kind::Truncated);
  Tlv tlv{t, in.subspan(pos, length)};
  in = in.subspan(pos + length);
  return tlv;
}

BerResult<Oid> decode_oid(ByteView content) {
  Oid oid;
  if (content.empty()) return oid;
  // Each octet completes at most one sub-identifier, and the first of those yields two arcs, hence
  // the extra one.
  oid.arcs.reserve(content.size() + 1);
  std::uint32_t v = 0;
  bool open = false;  // inside a sub-identifier
  for (std::uint8_t octet : content) {
    // Tested before the shift, while the overflow can still be seen.
    if (v > kLastSubidSafe) return error(BerError::Kind::BadValue);
    v = (v << 7) | (octet & 0x7F);
    open = (octet & 0x80) != 0;
    if (open) continue;
    if (oid.arcs.empty()) {
      // The first sub-identifier packs two arcs as first * 40 + second. 43 gives 1.3; from 80 on
      // the first arc is 2, so 180 gives 2.100.
      std::uint32_t first = v < 40 ? 0 : v < 80 ? 1 : 2;
      oid.arcs.push_back(first);
      oid.arcs.push_back(v - first * 40);
    } else {
      oid.arcs.push_back(v);
    }
    v = 0;
  }
  // The last octet still had its continuation bit set, so the sub-identifier has no end.
  if (open) return error(BerError::Kind::Truncated);
  return oid;
}

BerResult<SnmpValue> decode_value(std::uint8_t t, ByteView content) {
  // Copies the content, so the decoded value owns its octets and may outlive the datagram.
  auto bytes = [&] { return Bytes(content.begin(), content.end()); };
  switch (t) {
    case tag::kInteger: {
      auto v = signed_number(content);
      if (!v) return std::unexpected(v.error());
      return Integer{*v};
    }
    case tag::kOctetString: return OctetString{bytes()};
    case tag::kNull: return Null{};
    case tag::kObjectId: {
      auto oid = decode_oid(content);
      if (!oid) return std::unexpected(oid.error());
      return ObjectId{std::move(*oid)};
    }
    case tag::kIpAddress: {
      if (content.size() != 4) return error(BerError::Kind::BadValue);
      IpAddress ip;
      std::copy(content.begin(), content.end(), ip.octets.begin());
      return ip;
    }
    case tag::kCounter32:
    case tag::kGauge32:
    case tag::kTimeTicks:
    case tag::kCounter64: {
      auto v = unsigned_number(content);
      if (!v) return std::unexpected(v.error());
      // The three 32-bit types keep the low half of whatever was sent, without a range error;
      // Counter64 uses the full value.
      auto low = static_cast<std::uint32_t>(*v);
      if (t == tag::kCounter32) return Counter32{low};
      if (t == tag::kGauge32) return Gauge32{low};
      if (t == tag::kTimeTicks) return TimeTicks{low};
      return Counter64{*v};
    }
    case tag::kOpaque: return Opaque{bytes()};
    case tag::kNoSuchObject: return NoSuchObject{};
    case tag::kNoSuchInstance: return NoSuchInstance{};
    case tag::kEndOfMibView: return EndOfMibView{};
    default: return error(BerError::Kind::UnexpectedTag, t);
  }
}

// The view is taken by value, so the caller's own view does not move. Octets after the PDU inside
// the outer sequence are ignored, like those after the message.
BerResult<SnmpMessage> decode_message(ByteView datagram) {
  auto outer = expect(datagram, tag::kSequence);
  if (!outer) return std::unexpected(outer.error());
  ByteView body = outer->content;

  SnmpMessage msg;
  auto version = read_integer(body);
  if (!version) return std::unexpected(version.error());
  msg.version = *version;
  auto community = expect(body, tag::kOctetString);
  if (!community) return std::unexpected(community.error());
  msg.community.assign(community->content.begin(), community->content.end());

  auto pdu = read_tlv(body);
  if (!pdu) return std::unexpected(pdu.error());
  // The tag is not checked against the named PDU types. Whatever it is, the content must have the
  // layout read below: three integers, then a sequence of pairs.
  msg.pdu_type = static_cast<PduType>(pdu->tag);
  ByteView fields = pdu->content;
  auto request_id = read_integer32(fields);
  if (!request_id) return std::unexpected(request_id.error());
  auto error_status = read_integer32(fields);
  if (!error_status) return std::unexpected(error_status.error());
  auto error_index = read_integer32(fields);
  if (!error_index) return std::unexpected(error_index.error());
  msg.request_id = *request_id;
  msg.error_status = *error_status;
  msg.error_index = *error_index;

  auto list = expect(fields, tag::kSequence);
  if (!list) return std::unexpected(list.error());
  ByteView rest = list->content;
  // Each successful read consumes at least the two octets of a header, so the loop ends.
  while (!rest.empty()) {
    auto vb = read_varbind(rest);
    if (!vb) return std::unexpected(vb.error());
    msg.varbinds.push_back(std::move(*vb));
  }
  return msg;
}

void write_header(Bytes& out, std::uint8_t t, std::size_t length) {
  std::array<std::uint8_t, 6> buf{};
  std::size_t n = header(buf, t, length);
  out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
}

void write_integer(Bytes& out, std::int64_t value) {
  auto v = static_cast<std::uint64_t>(value);
  std::size_t n = kMaxNumberOctets;
  // Drop a leading octet while it only repeats the sign of the next one.
  while (n > 1) {
    auto top = static_cast<std::uint8_t>(v >> (8 * (n - 1)));
    // The top bit of the following octet, which becomes the sign once the leading octet is gone.
    // For 128 the loop stops at 00 80, because a lone 80 would read as -128; -128 itself shrinks
    // to 80.
    auto next_sign = (v >> (8 * (n - 1) - 1)) & 1;
    if (!((top == 0x00 && next_sign == 0) || (top == 0xFF && next_sign == 1))) break;
    --n;
  }
  write_header(out, tag::kInteger, n);
  for (std::size_t i = n; i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void write_unsigned(Bytes& out, std::uint8_t t, std::uint64_t value) {
  // Counts the octets needed, at least one, so 0 is written as 00. The limit is tested before the
  // shift, which keeps the shift below 64 bits.
  std::size_t n = 1;
  while (n < kMaxNumberOctets && (value >> (8 * n)) != 0) ++n;
  // A set top bit would read as a minus sign, so 128 becomes 00 80. A Counter64 with its top bit
  // set takes nine content octets, which unsigned_number accepts.
  bool pad = ((value >> (8 * (n - 1))) & 0x80) != 0;
  write_header(out, t, n + (pad ? 1 : 0));
  if (pad) out.push_back(0);
  for (std::size_t i = n; i-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void write_oid(Bytes& out, const Oid& oid) {
  std::size_t start = out.size();
  if (oid.arcs.size() >= 2) {
    // Merges the first two arcs into one number, 1.3 into 43, which decode_oid splits again.
    write_subid(out, oid.arcs[0] * 40 + oid.arcs[1]);
    for (std::size_t i = 2; i < oid.arcs.size(); ++i) write_subid(out, oid.arcs[i]);
  }
  wrap(out, tag::kObjectId, start);
}

void write_value(Bytes& out, const SnmpValue& value) {
  // One overload per alternative of SnmpValue: std::visit does not compile if a type added there
  // has no writer here.
  struct Writer {
    Bytes& out;
    void operator()(const Integer& v) { write_integer(out, v.value); }
    void operator()(const OctetString& v) { write_bytes(out, tag::kOctetString, v.bytes); }
    void operator()(const Null&) { write_header(out, tag::kNull, 0); }
    void operator()(const ObjectId& v) { write_oid(out, v.oid); }
    void operator()(const IpAddress& v) {
      write_header(out, tag::kIpAddress, v.octets.size());
      out.insert(out.end(), v.octets.begin(), v.octets.end());
    }
    void operator()(const Counter32& v) { write_unsigned(out, tag::kCounter32, v.value); }
    void operator()(const Gauge32& v) { write_unsigned(out, tag::kGauge32, v.value); }
    void operator()(const TimeTicks& v) { write_unsigned(out, tag::kTimeTicks, v.value); }
    void operator()(const Opaque& v) { write_bytes(out, tag::kOpaque, v.bytes); }
    void operator()(const Counter64& v) { write_unsigned(out, tag::kCounter64, v.value); }
    void operator()(const NoSuchObject&) { write_header(out, tag::kNoSuchObject, 0); }
    void operator()(const NoSuchInstance&) { write_header(out, tag::kNoSuchInstance, 0); }
    void operator()(const EndOfMibView&) { write_header(out, tag::kEndOfMibView, 0); }
  };
  std::visit(Writer{out}, value);
}

// Inserting shifts the content behind start and leaves earlier offsets valid. Nested elements must
// therefore be wrapped from the innermost out, or an outer length would miss the inner headers.
void wrap(Bytes& out, std::uint8_t t, std::size_t start) {
  std::array<std::uint8_t, 6> buf{};
  std::size_t n = header(buf, t, out.size() - start);
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(start), buf.begin(),
             buf.begin() + static_cast<std::ptrdiff_t>(n));
}

void encode_message(const SnmpMessage& message, Bytes& out) {
  // Clearing keeps the vector's capacity, so a reused buffer need not allocate again for a message
  // of similar size.
  out.clear();
  write_integer(out, message.version);
  write_bytes(out, tag::kOctetString, message.community);
  // Marks where the PDU content begins. The later insertions happen at or behind this offset, so
  // it still holds when the PDU is wrapped.
  std::size_t pdu = out.size();
  write_integer(out, message.request_id);
  write_integer(out, message.error_status);
  write_integer(out, message.error_index);
  std::size_t list = out.size();
  for (const VarBind& vb : message.varbinds) {
    std::size_t bind = out.size();
    write_oid(out, vb.oid);
    write_value(out, vb.value);
    wrap(out, tag::kSequence, bind);
  }
  // The order matters: the list, then the PDU around it, then the whole message from offset 0,
  // each length counting the headers already inserted. A message without pairs still gets an empty
  // list, 30 00.
  wrap(out, tag::kSequence, list);
  wrap(out, static_cast<std::uint8_t>(message.pdu_type), pdu);
  wrap(out, tag::kSequence, 0);
}

}  // namespace pelmo_core::snmp::ber
