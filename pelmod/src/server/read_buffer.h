#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

// What a connection reads requests into. A request's bytes may hold a
// password or a token (a sign-in body, an Authorization header), so neither
// keeps them once they are used: what was consumed is overwritten at once,
// and storage is overwritten before it is let go of.
namespace pelmod::server {

// A dynamic buffer in one piece for Beast's parsers (the DynamicBuffer
// requirements of Asio's first version). consume() overwrites the consumed
// bytes with zeros; growing copies what is unread into new storage and
// overwrites the old before it is freed, as does destruction. prepare() past
// max_size() throws std::length_error, which Beast reads as an overflow.
class ReadBuffer {
 public:
  using const_buffers_type = boost::asio::const_buffer;
  using mutable_buffers_type = boost::asio::mutable_buffer;

  explicit ReadBuffer(std::size_t max_size = SIZE_MAX) : max_(max_size) {}
  ReadBuffer(ReadBuffer&& other) noexcept;
  ReadBuffer& operator=(ReadBuffer&& other) noexcept;
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  ~ReadBuffer();

  std::size_t size() const { return out_ - in_; }
  std::size_t max_size() const { return max_; }
  std::size_t capacity() const { return capacity_; }

  // The unread bytes.
  const_buffers_type data() const { return {storage_.get() + in_, size()}; }
  // Room for `n` more bytes after the unread ones.
  mutable_buffers_type prepare(std::size_t n);
  // Makes `n` prepared bytes readable (at most as many as were prepared).
  void commit(std::size_t n);
  // Drops the first `n` unread bytes (all of them if fewer), overwriting them.
  void consume(std::size_t n);

 private:
  void release();

  std::unique_ptr<char[]> storage_;
  std::size_t capacity_ = 0;
  std::size_t in_ = 0;    // first unread byte
  std::size_t out_ = 0;   // end of the unread bytes
  std::size_t last_ = 0;  // end of the prepared room
  std::size_t max_;
};

// Beast's string body for a request, read so that no copy of it is left
// behind: a body that outgrows its storage (a chunked one) moves into larger
// storage and the old is overwritten before it is freed.
struct WipedStringBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec);

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      const std::size_t n = boost::asio::buffer_size(buffers);
      make_room(n, ec);
      if (ec) return 0;
      const std::size_t at = body_.size();
      body_.resize(at + n);
      boost::asio::buffer_copy(boost::asio::buffer(body_.data() + at, n), buffers);
      return n;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    void make_room(std::size_t more, boost::beast::error_code& ec);

    value_type& body_;
  };
};

}  // namespace pelmod::server
