/*
 * Moves request bytes through storage that is zeroed as it is left. In ReadBuffer, prepare opens
 * room up to last_, commit turns written room into unread bytes between in_ and out_, and consume
 * advances in_. For bodies, init reserves a known length up front, and make_room runs again before
 * each piece is copied.
 */
#include "server/read_buffer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <boost/beast/http/error.hpp>

#include "base/wipe.h"

namespace pelmod::server {
namespace {

constexpr std::size_t kFirstCapacity = 512;

void zero(char* at, std::size_t n) {
  if (n > 0) pelmo_core::wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(at), n));
}

}  // namespace

ReadBuffer::ReadBuffer(ReadBuffer&& other) noexcept
    : storage_(std::move(other.storage_)),
      capacity_(std::exchange(other.capacity_, 0)),
      in_(std::exchange(other.in_, 0)),
      out_(std::exchange(other.out_, 0)),
      last_(std::exchange(other.last_, 0)),
      max_(other.max_) {}

ReadBuffer& ReadBuffer::operator=(ReadBuffer&& other) noexcept {
  if (this != &other) {
    release();
    storage_ = std::move(other.storage_);
    capacity_ = std::exchange(other.capacity_, 0);
    in_ = std::exchange(other.in_, 0);
    out_ = std::exchange(other.out_, 0);
    last_ = std::exchange(other.last_, 0);
    max_ = other.max_;
  }
  return *this;
}

ReadBuffer::~ReadBuffer() { release(); }

void ReadBuffer::release() {
  zero(storage_.get(), capacity_);
  storage_.reset();
  capacity_ = in_ = out_ = last_ = 0;
}

ReadBuffer::mutable_buffers_type ReadBuffer::prepare(std::size_t n) {
  const std::size_t unread = size();
  // Unread bytes never exceed max_, so this subtraction cannot wrap, whereas unread + n could.
  if (n > max_ - unread) throw std::length_error("read buffer overflow");
  if (n > capacity_ - out_) {
    if (unread + n <= capacity_) {
      // The unread bytes move to the front; what they leave behind is overwritten.
      std::memmove(storage_.get(), storage_.get() + in_, unread);
      // With capacity 512, in_ 300 and out_ 500, prepare(100) moves 200 bytes down and zeroes
      // offsets 200 to 499.
      zero(storage_.get() + unread, out_ - unread);
    } else {
      // Never past the limit, which still holds unread + n.
      const std::size_t grown = std::min(std::max({unread + n, capacity_ * 2, kFirstCapacity}), max_);
      auto larger = std::make_unique<char[]>(grown);
      if (unread > 0) std::memcpy(larger.get(), storage_.get() + in_, unread);
      zero(storage_.get(), capacity_);
      storage_ = std::move(larger);
      capacity_ = grown;
    }
    in_ = 0;
    out_ = unread;
  }
  last_ = out_ + n;
  return {storage_.get() + out_, n};
}

void ReadBuffer::commit(std::size_t n) {
  out_ += std::min(n, last_ - out_);
  // Closes the prepared room, so a second commit without a new prepare adds nothing.
  last_ = out_;
}

void ReadBuffer::consume(std::size_t n) {
  n = std::min(n, size());
  zero(storage_.get() + in_, n);
  in_ += n;
  // Once nothing is unread, the offsets restart at 0 and the next prepare gets the whole capacity
  // without moving bytes.
  if (in_ == out_) in_ = out_ = last_ = 0;
}

void WipedStringBody::reader::init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
  ec = {};
  if (!length) return;
  if (*length > body_.max_size()) {
    ec = boost::beast::http::error::buffer_overflow;
    return;
  }
  make_room(static_cast<std::size_t>(*length), ec);
}

void WipedStringBody::reader::make_room(std::size_t more, boost::beast::error_code& ec) {
  ec = {};
  const std::size_t used = body_.size();
  if (more > body_.max_size() - used) {
    ec = boost::beast::http::error::buffer_overflow;
    return;
  }
  // Enough capacity here means the resize in put cannot reallocate, which would free the old bytes
  // without overwriting them.
  if (used + more <= body_.capacity()) return;
  std::string larger;
  larger.reserve(std::max(used + more, body_.capacity() * 2));
  larger.append(body_);
  // Must come before the swap, after which larger owns the old storage and frees it on return.
  pelmo_core::wipe(body_);
  body_.swap(larger);
}

}  // namespace pelmod::server
