/*
 * Writes the headers of server frames and reads client frames as a state machine that bytes can
 * enter in any pieces. The reader gathers a header byte by byte, checks it as soon as it is whole,
 * then unmasks the payload and acts on the finished frame. Message state outlives a frame, so
 * control frames may come between the fragments of a message without disturbing it. After any
 * outcome but Reading the per-frame state is not reset, so feeding must stop there.
 */
#include "api/stream/ws_frames.h"

#include <algorithm>

#include "base/text.h"

namespace pelmod::api::ws {
namespace {

constexpr std::uint8_t kFin = 0x80;
constexpr std::uint8_t kReserved = 0x70;
constexpr std::uint8_t kMasked = 0x80;
constexpr std::uint8_t kOpcodeBits = 0x0F;
constexpr std::uint8_t kLengthBits = 0x7F;
constexpr std::uint8_t kLength16 = 126;  // a 16-bit length follows
constexpr std::uint8_t kLength64 = 127;  // a 64-bit length follows
constexpr std::uint64_t kControlMost = 125;

bool is_control(Opcode opcode) { return static_cast<std::uint8_t>(opcode) >= 0x8; }

bool known(std::uint8_t opcode) { return opcode <= 0x2 || (opcode >= 0x8 && opcode <= 0xA); }

}  // namespace

FrameHeader server_header(Opcode opcode, std::uint64_t payload_size) {
  FrameHeader h;
  h.bytes[0] = static_cast<std::uint8_t>(kFin | static_cast<std::uint8_t>(opcode));
  std::size_t extra = 0;
  // The length goes in the second byte up to 125, else in 2 or 8 more bytes, highest first: 300
  // becomes 126, 0x01, 0x2C.
  if (payload_size < kLength16) {
    h.bytes[1] = static_cast<std::uint8_t>(payload_size);
  } else if (payload_size <= 0xFFFF) {
    h.bytes[1] = kLength16;
    extra = 2;
  } else {
    h.bytes[1] = kLength64;
    extra = 8;
  }
  for (std::size_t i = 0; i < extra; ++i) {
    h.bytes[2 + i] = static_cast<std::uint8_t>(payload_size >> (8 * (extra - 1 - i)));
  }
  h.size = 2 + extra;
  return h;
}

bool ClientReader::header_complete() {
  if (header_size_ < 2) return false;
  const std::uint8_t short_length = header_[1] & kLengthBits;
  // The longest header is 2 + 8 + 4 = 14 bytes, just the size of `header_`.
  const std::size_t extra = short_length == kLength16 ? 2 : short_length == kLength64 ? 8 : 0;
  const std::size_t mask = (header_[1] & kMasked) != 0 ? 4 : 0;
  if (header_size_ < 2 + extra + mask) return false;
  fin_ = (header_[0] & kFin) != 0;
  opcode_ = static_cast<Opcode>(header_[0] & kOpcodeBits);
  length_ = short_length;
  if (extra > 0) {
    length_ = 0;
    for (std::size_t i = 0; i < extra; ++i) length_ = length_ << 8 | header_[2 + i];
  }
  for (std::size_t i = 0; i < mask; ++i) mask_[i] = header_[2 + extra + i];
  return true;
}

bool ClientReader::header_allowed() const {
  const std::uint8_t short_length = header_[1] & kLengthBits;
  if ((header_[0] & kReserved) != 0 || (header_[1] & kMasked) == 0) return false;
  if (!known(header_[0] & kOpcodeBits)) return false;
  // A length must be written in its shortest form.
  if (short_length == kLength16 && length_ < kLength16) return false;
  if (short_length == kLength64 && length_ <= 0xFFFF) return false;
  // A control frame may not be fragmented, and it skips the message checks below because it can
  // arrive inside a message.
  if (is_control(opcode_)) return fin_ && length_ <= kControlMost;
  // A continuation needs an open message, and a new text or binary frame needs that there is none.
  if ((opcode_ == Opcode::Continuation) != in_message_) return false;
  const std::uint64_t before = opcode_ == Opcode::Continuation ? message_size_ : 0;
  // The first test bounds `length_`, so a huge 64-bit length cannot wrap the sum in the second.
  return length_ <= limit_ && before + length_ <= limit_;
}

ClientReader::Outcome ClientReader::frame_done(std::vector<std::string>& pings) {
  switch (opcode_) {
    case Opcode::Close:
      return Outcome::Closed;
    case Opcode::Ping:
      pings.push_back(control_);
      return Outcome::Reading;
    case Opcode::Pong:
      return Outcome::Reading;
    default:
      break;
  }
  in_message_ = !fin_;
  // UTF-8 is checked on the whole message, since a character may be split between two fragments.
  if (fin_ && text_ && !pelmo_core::text::is_utf8(message_)) return Outcome::Failed;
  return Outcome::Reading;
}

ClientReader::Outcome ClientReader::feed(std::string_view data, std::vector<std::string>& pings) {
  while (!data.empty()) {
    if (!in_payload_) {
      header_[header_size_++] = static_cast<std::uint8_t>(data.front());
      data.remove_prefix(1);
      if (!header_complete()) continue;
      if (!header_allowed()) return Outcome::Failed;
      // A continuation leaves these alone, so it adds to the message and keeps its kind.
      if (opcode_ == Opcode::Text || opcode_ == Opcode::Binary) {
        text_ = opcode_ == Opcode::Text;
        message_.clear();
        message_size_ = 0;
      }
      control_.clear();
      taken_ = 0;
      in_payload_ = true;
    } else {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length_ - taken_, data.size()));
      // Only what is checked or answered is kept: a control frame's payload and a text message.
      std::string* keep = is_control(opcode_) ? &control_ : text_ ? &message_ : nullptr;
      if (keep != nullptr) {
        for (std::size_t i = 0; i < n; ++i) {
          // The mask index counts from the start of the payload, not of this piece: after 5 bytes
          // taken, the next one uses mask_[1].
          keep->push_back(static_cast<char>(static_cast<std::uint8_t>(data[i]) ^ mask_[(taken_ + i) % 4]));
        }
      }
      // Binary bytes are counted though not kept, so the limit holds for them too.
      if (!is_control(opcode_)) message_size_ += n;
      taken_ += n;
      data.remove_prefix(n);
    }
    // An empty payload is complete right after its header, so the frame ends here without waiting
    // for more data.
    if (taken_ < length_) continue;
    const Outcome outcome = frame_done(pings);
    if (outcome != Outcome::Reading) return outcome;
    in_payload_ = false;
    header_size_ = 0;
  }
  return Outcome::Reading;
}

}  // namespace pelmod::api::ws
