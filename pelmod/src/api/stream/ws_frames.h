#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The WebSocket frames of the live stream (RFC 6455, no extensions). The
// server's frames are whole messages, never masked, so a frame is a short
// header before the text itself: the text can be written from a buffer that
// every session shares. The client's frames are read here and checked, as
// the protocol requires of a server.
namespace pelmod::api::ws {

enum class Opcode : std::uint8_t {
  Continuation = 0x0,
  Text = 0x1,
  Binary = 0x2,
  Close = 0x8,
  Ping = 0x9,
  Pong = 0xA,
};

// The header of a server frame: FIN set, unmasked, the payload's length in
// the shortest form.
struct FrameHeader {
  std::array<std::uint8_t, 10> bytes{};
  std::size_t size = 0;
};

FrameHeader server_header(Opcode opcode, std::uint64_t payload_size);

// Reads the client's frames as they arrive, in any pieces.
class ClientReader {
 public:
  enum class Outcome : std::uint8_t {
    Reading,  // everything given was taken
    Closed,   // a close frame came; what follows it is not read
    Failed,   // a protocol violation, or a message over the limit
  };

  // Messages longer than `message_limit` bytes fail the stream.
  explicit ClientReader(std::size_t message_limit) : limit_(message_limit) {}

  // Takes the next bytes of the stream. The payload of each ping is added to
  // `pings`, to be answered in a pong; messages are read and dropped.
  Outcome feed(std::string_view data, std::vector<std::string>& pings);

  // After Closed: the status code of the client's close frame, as its two
  // bytes, or empty when it gave none; the answering close frame echoes it.
  std::string_view close_code() const { return std::string_view(control_).substr(0, 2); }

 private:
  // Whether the header held in `header_` is whole; then takes it.
  bool header_complete();
  // Checks the header just taken.
  bool header_allowed() const;
  // The frame's payload is whole.
  Outcome frame_done(std::vector<std::string>& pings);

  std::size_t limit_;
  std::array<std::uint8_t, 14> header_{};
  std::size_t header_size_ = 0;
  bool in_payload_ = false;
  bool fin_ = false;
  Opcode opcode_ = Opcode::Text;
  std::array<std::uint8_t, 4> mask_{};
  std::uint64_t length_ = 0;  // of the frame's payload
  std::uint64_t taken_ = 0;   // of the frame's payload, so far
  std::string control_;       // a control frame's payload
  bool in_message_ = false;   // a text or binary message awaits its last frame
  bool text_ = false;         // ... and it is text
  std::string message_;       // the text message so far, checked once whole
  std::uint64_t message_size_ = 0;
};

}  // namespace pelmod::api::ws
