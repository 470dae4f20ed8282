// The connection's read buffer and request body: what was read and parsed is
// overwritten wherever it lay in the buffer (consumed, moved to the front,
// outgrown), the unread rest survives every move, the size limit holds, and
// Beast's parser reads whole and chunked bodies through both.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include "server/read_buffer.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using pelmod::server::ReadBuffer;
using pelmod::server::WipedStringBody;

void put(ReadBuffer& buffer, std::string_view text) {
  auto room = buffer.prepare(text.size());
  std::copy(text.begin(), text.end(), static_cast<char*>(room.data()));
  buffer.commit(text.size());
}

std::string unread(const ReadBuffer& buffer) {
  auto d = buffer.data();
  return std::string(static_cast<const char*>(d.data()), d.size());
}

// Everything the buffer's storage holds beside its unread bytes: asking for
// all the room there is moves the unread bytes to the front first.
std::string rest_of_storage(ReadBuffer& buffer) {
  auto room = buffer.prepare(buffer.capacity() - buffer.size());
  return std::string(static_cast<const char*>(room.data()), room.size());
}

bool all_zero(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
}

TEST(ReadBuffer, ConsumedBytesAreOverwrittenAtOnce) {
  ReadBuffer buffer;
  put(buffer, R"({"password":"hunter2"})");
  buffer.consume(12);
  EXPECT_EQ(unread(buffer), R"("hunter2"})");
  buffer.consume(100);  // more than there is: all of it
  EXPECT_EQ(buffer.size(), 0u);
  std::string room = rest_of_storage(buffer);
  EXPECT_EQ(room.size(), buffer.capacity());
  EXPECT_TRUE(all_zero(room));
}

TEST(ReadBuffer, UnreadBytesSurviveMovesAndWhatTheyLeaveIsOverwritten) {
  ReadBuffer buffer;
  put(buffer, std::string(300, 's') + std::string(100, 'u'));
  const std::size_t first = buffer.capacity();
  buffer.consume(300);
  // Room that fits only once the unread bytes move to the front.
  put(buffer, std::string(first - 150, 'n'));
  EXPECT_EQ(buffer.capacity(), first);
  EXPECT_EQ(unread(buffer), std::string(100, 'u') + std::string(first - 150, 'n'));
  EXPECT_TRUE(all_zero(rest_of_storage(buffer)));

  // Room that needs larger storage: the unread bytes come along.
  buffer.consume(100);
  put(buffer, std::string(3 * first, 'g'));
  EXPECT_GT(buffer.capacity(), first);
  EXPECT_EQ(unread(buffer), std::string(first - 150, 'n') + std::string(3 * first, 'g'));
  buffer.consume(buffer.size());
  EXPECT_TRUE(all_zero(rest_of_storage(buffer)));
}

TEST(ReadBuffer, TheSizeLimitHolds) {
  ReadBuffer buffer(1000);
  put(buffer, std::string(600, 'a'));
  EXPECT_THROW(buffer.prepare(401), std::length_error);
  EXPECT_NO_THROW(buffer.prepare(400));
  EXPECT_LE(buffer.capacity(), 1000u);
  // Committing more than was prepared commits what was.
  buffer.commit(5000);
  EXPECT_EQ(buffer.size(), 1000u);
  ReadBuffer moved(std::move(buffer));
  EXPECT_EQ(moved.size(), 1000u);
  EXPECT_EQ(buffer.size(), 0u);
}

// A sign-in, then the head of the next request, sent at once over a local socket pair.
class Parsing : public ::testing::Test {
 protected:
  Parsing() : ours(io), theirs(io) { asio::local::connect_pair(ours, theirs); }

  void send(std::string_view bytes) { asio::write(theirs, asio::buffer(bytes)); }

  asio::io_context io;
  asio::local::stream_protocol::socket ours;
  asio::local::stream_protocol::socket theirs;
  ReadBuffer buffer;
};

TEST_F(Parsing, ARequestReadLeavesOnlyTheNextOnesBytes) {
  const std::string body = R"({"username":"ann","password":"correct horse battery staple"})";
  const std::string next = "GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n";
  send("POST /api/auth/login HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer pt_0123456789\r\nContent-Length: " +
       std::to_string(body.size()) + "\r\n\r\n" + body + next);

  http::request_parser<WipedStringBody> parser;
  boost::beast::error_code ec;
  http::read(ours, buffer, parser, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(parser.get().body(), body);
  // The rest of the pipelined bytes may not all have been read yet; what was is unread.
  EXPECT_TRUE(next.starts_with(unread(buffer)));
  std::string storage = unread(buffer) + rest_of_storage(buffer);
  EXPECT_EQ(storage.find("correct horse"), std::string::npos);
  EXPECT_EQ(storage.find("pt_0123456789"), std::string::npos);
  EXPECT_EQ(storage.find("login"), std::string::npos);
}

TEST_F(Parsing, ChunkedAndWholeBodiesArriveWhole) {
  std::string chunked = "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    std::string piece(97 + i % 13, static_cast<char>('a' + i % 26));
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked += size + piece + "\r\n";
    expected += piece;
  }
  chunked += "0\r\n\r\n";
  send(chunked);
  {
    http::request_parser<WipedStringBody> parser;
    parser.body_limit(1024 * 1024);
    boost::beast::error_code ec;
    http::read(ours, buffer, parser, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(parser.get().body(), expected);
  }
  send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  {
    http::request_parser<WipedStringBody> parser;
    boost::beast::error_code ec;
    http::read(ours, buffer, parser, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(parser.get().body(), "abc");
  }
  // The parser's own limit still refuses a body past it.
  send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789");
  http::request_parser<WipedStringBody> parser;
  parser.body_limit(9);
  boost::beast::error_code ec;
  http::read(ours, buffer, parser, ec);
  EXPECT_EQ(ec, http::error::body_limit);
}

}  // namespace
