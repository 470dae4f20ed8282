/*
 * Fetches a body over https, into memory or into an open file, and reports either the result or
 * one short failure text. Both entry points build their request with get_request, block in
 * http_exchange and let failure_of judge the answer. The file variant adds a data callback, and an
 * error from its own writes takes precedence over whatever the exchange reports.
 */
#include "update/transfer.h"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include <fmt/format.h>

namespace pelmo_desktop::update {
namespace {

HttpRequest get_request(const std::string& url, const TransferOptions& options) {
  HttpRequest request;
  request.scheme = HttpRequest::Scheme::Https;
  request.url = url;
  request.time_limit = options.timeout;
  request.body_limit = options.limit;
  request.follow_redirects = true;
  request.error_status_fails = true;
  request.user_agent = options.user_agent;
  request.ca_file = options.ca_file;
  request.on_chunk = options.on_chunk;
  return request;
}

// Why `answer` is no whole 200 answer, or nothing when it is one.
std::optional<std::string> failure_of(HttpOutcome& answer, const TransferOptions& options) {
  if (answer.failure) {
    switch (answer.failure->kind) {
      case HttpFailure::Kind::Setup:
        return std::string("the update request could not be set up");
      case HttpFailure::Kind::TooLarge:
        return fmt::format("the update server sent more than {} bytes", options.limit);
      case HttpFailure::Kind::ErrorStatus:
        return fmt::format("the update server answered HTTP {}", answer.status);
      default:
        // Moves the text out of `answer`, hence the non-const reference; the summary must not be
        // read afterwards.
        return std::move(answer.failure->summary);
    }
  }
  // Without a failure the status must still be exactly 200: a 204 becomes "the update server
  // answered HTTP 204", not an empty success.
  if (answer.status != 200) return fmt::format("the update server answered HTTP {}", answer.status);
  return std::nullopt;
}

// write() may take only part of a piece: if 4 of 10 bytes go out, the loop continues with the
// remaining 6. On false, errno still holds the cause for the caller.
bool write_all(int fd, std::span<const char> piece) {
  while (!piece.empty()) {
    const ssize_t n = ::write(fd, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    piece = piece.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> https_get(const std::string& url,
                                                                const TransferOptions& options) {
  HttpOutcome answer = http_exchange(get_request(url, options));
  if (auto failed = failure_of(answer, options)) return std::unexpected(std::move(*failed));
  return std::vector<std::uint8_t>(answer.body.begin(), answer.body.end());
}

// After a failure the pieces already written stay in `fd`; nothing here truncates or rewinds it.
std::expected<std::uint64_t, std::string> https_get_to_file(const std::string& url, const TransferOptions& options,
                                                            int fd) {
  HttpRequest request = get_request(url, options);
  std::uint64_t written = 0;
  int write_error = 0;
  request.on_data = [&](std::span<const char> piece) {
    if (!write_all(fd, piece)) {
      // Saved at once, since later calls inside the exchange may overwrite errno.
      write_error = errno;
      return false;
    }
    written += piece.size();
    return true;
  };
  HttpOutcome answer = http_exchange(request);
  if (write_error != 0)
    return std::unexpected(fmt::format("the update could not be written: {}", std::system_category().message(write_error)));
  if (auto failed = failure_of(answer, options)) return std::unexpected(std::move(*failed));
  return written;
}

}  // namespace pelmo_desktop::update
