// The live stream's WebSocket frames: the server's headers in their three
// length forms, and the client's frames read in any pieces, with the checks
// the protocol asks of a server (masking, reserved bits, control frames,
// fragments, lengths, the message limit and UTF-8 text).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "api/stream/ws_frames.h"

namespace {

namespace ws = pelmod::api::ws;
using Outcome = ws::ClientReader::Outcome;

// The top bit of a frame's first byte marks the last frame of a message; the low four bits hold
// the opcode. A whole text message therefore starts with 0x81, and a first fragment of text with
// 0x01.
constexpr std::uint8_t kFin = 0x80;

// A client frame: masked with a fixed key unless `masked` is false.
std::string client_frame(std::uint8_t first, const std::string& payload, bool masked = true) {
  std::string f(1, static_cast<char>(first));
  const std::uint8_t mask_bit = masked ? 0x80 : 0;
  // Lengths up to 125 fit beside the mask bit; 126 announces a 16-bit length and 127 a 64-bit one,
  // both with the high byte first. A masked payload of 300 bytes gives 0xFE, 0x01, 0x2C.
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(mask_bit | payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    f.push_back(static_cast<char>(mask_bit | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    f.push_back(static_cast<char>(mask_bit | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((payload.size() >> (8 * i)) & 0xFF));
  }
  const std::string key = "\x12\x34\x56\x78";
  if (masked) f += key;
  // Masking XORs each payload byte with the key byte at its position modulo 4, counted from the
  // start of this frame's payload. The same XOR undoes it.
  for (std::size_t i = 0; i < payload.size(); ++i) {
    f.push_back(masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i]);
  }
  return f;
}

// Feeds everything at once to a new reader, so no state passes from one case to the next. The
// cases at and just over the message limit rely on the default of 1024.
Outcome read_all(const std::string& bytes, std::vector<std::string>& pings, std::size_t limit = 1024) {
  ws::ClientReader reader(limit);
  return reader.feed(bytes, pings);
}

TEST(WsFrames, TheServerHeaderTakesTheShortestLengthForm) {
  struct Case {
    std::uint64_t size;
    std::vector<std::uint8_t> bytes;
  };
  // The sizes stand on both sides of each change of form: 125 and 126, 65535 and 65536. The last
  // one uses three length bytes, as 1700000 is 0x19F0A0.
  const std::vector<Case> cases = {
      {0, {0x81, 0}},
      {125, {0x81, 125}},
      {126, {0x81, 126, 0, 126}},
      {65535, {0x81, 126, 0xFF, 0xFF}},
      {65536, {0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
      {1700000, {0x81, 127, 0, 0, 0, 0, 0, 0x19, 0xF0, 0xA0}},
  };
  for (const Case& c : cases) {
    const ws::FrameHeader h = ws::server_header(ws::Opcode::Text, c.size);
    // Only the first h.size bytes belong to the header. None of the expected second bytes has the
    // mask bit, since a server sends its frames unmasked.
    EXPECT_EQ(std::vector<std::uint8_t>(h.bytes.begin(), h.bytes.begin() + static_cast<long>(h.size)), c.bytes)
        << c.size;
  }
  // The final-frame bit joined with opcode 8 for a close and 10 for a pong.
  EXPECT_EQ(ws::server_header(ws::Opcode::Close, 0).bytes[0], 0x88);
  EXPECT_EQ(ws::server_header(ws::Opcode::Pong, 3).bytes[0], 0x8A);
}

TEST(WsFrames, FramesReadInAnyPiecesGiveTheirPingsAndTheClose) {
  // A text in two fragments with a ping between them, a binary frame of a
  // 16-bit length, a pong, and a close with its code; fed one byte at a time.
  const std::string stream = client_frame(0x01, "hel") + client_frame(kFin | 0x9, "are you there") +
                             client_frame(kFin | 0x0, "lo") + client_frame(kFin | 0x2, std::string(300, 'b')) +
                             client_frame(kFin | 0xA, "") + client_frame(kFin | 0x8, "\x03\xe8" "bye") +
                             client_frame(kFin | 0x1, "after the close");
  ws::ClientReader reader(1024);
  std::vector<std::string> pings;
  Outcome outcome = Outcome::Reading;
  std::size_t at = 0;
  // With one byte for each call, the reader has to keep a half-read header, mask key and payload
  // between calls. The loop stops at the first outcome other than Reading, which leaves `at` on
  // the first byte not fed.
  for (; at < stream.size() && outcome == Outcome::Reading; ++at) outcome = reader.feed(stream.substr(at, 1), pings);
  EXPECT_EQ(outcome, Outcome::Closed);
  // The ping comes out once, whole and unmasked, although it stands between two fragments of a
  // text. Neither the pong nor the messages add anything to the list.
  EXPECT_EQ(pings, std::vector<std::string>{"are you there"});
  // The code stays as its two bytes in network order, here 1000 (0x03E8); the reason text after it
  // is left out.
  EXPECT_EQ(reader.close_code(), "\x03\xe8");
  EXPECT_LT(at, stream.size()) << "what follows the close is not read";

  std::vector<std::string> none;
  // A close may have no payload at all, and then the code is empty.
  ws::ClientReader bare(1024);
  EXPECT_EQ(bare.feed(client_frame(kFin | 0x8, ""), none), Outcome::Closed);
  EXPECT_EQ(bare.close_code(), "");
}

TEST(WsFrames, WhatTheProtocolForbidsFailsTheStream) {
  struct Case {
    const char* what;
    std::string bytes;
    Outcome outcome;
  };
  std::string long_16(2, '\0');
  // The Reading rows mark where the rules stop. 0xC3 0xA9 is one valid character cut between two
  // fragments, so UTF-8 is judged over the whole message, while 0xC3 0x28 fails because 0x28
  // cannot continue a sequence. The limit also counts the whole message: 1000 and 25 bytes pass it
  // together, though neither frame does alone. A length of 5 in the 16-bit form fails because it
  // would have fitted the short one.
  const std::vector<Case> cases = {
      {"unmasked", client_frame(kFin | 0x1, "hi", false), Outcome::Failed},
      {"reserved bit", client_frame(kFin | 0x40 | 0x1, "hi"), Outcome::Failed},
      {"unknown opcode", client_frame(kFin | 0x3, "hi"), Outcome::Failed},
      {"fragmented ping", client_frame(0x9, "hi"), Outcome::Failed},
      {"long ping", client_frame(kFin | 0x9, std::string(126, 'p')), Outcome::Failed},
      {"continuation first", client_frame(kFin | 0x0, "hi"), Outcome::Failed},
      {"new message inside one", client_frame(0x1, "a") + client_frame(kFin | 0x1, "b"), Outcome::Failed},
      {"16-bit length below 126", std::string("\x81\xfe\x00\x05", 4) + "\x01\x02\x03\x04" + "hello",
       Outcome::Failed},
      {"bad UTF-8 text", client_frame(kFin | 0x1, "\xc3\x28"), Outcome::Failed},
      {"UTF-8 split across fragments", client_frame(0x1, "\xc3") + client_frame(kFin | 0x0, "\xa9"),
       Outcome::Reading},
      {"binary is not checked", client_frame(kFin | 0x2, "\xc3\x28"), Outcome::Reading},
      {"message at the limit", client_frame(kFin | 0x2, std::string(1024, 'x')), Outcome::Reading},
      {"frame over the limit", client_frame(kFin | 0x2, std::string(1025, 'x')), Outcome::Failed},
      {"fragments over the limit", client_frame(0x1, std::string(1000, 'x')) + client_frame(kFin, std::string(25, 'x')),
       Outcome::Failed},
  };
  for (const Case& c : cases) {
    std::vector<std::string> pings;
    EXPECT_EQ(read_all(c.bytes, pings), c.outcome) << c.what;
  }
}

}  // namespace
