/*
 * Sends one JSON body over HTTP with a libcurl handle that lives for a single call. post_json
 * refuses an unsendable bearer first, then sets up the handle, performs the transfer and reports
 * status, body and failure in a PostOutcome. While the transfer runs, write_body adds each piece
 * to that outcome's body through a Sink, whose flag later tells an overlong answer from other
 * errors.
 */
#include "tools/json_post.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <sys/socket.h>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/wipe.h"

namespace pelmo_desktop::tools {

namespace {

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// curl_global_init has to run before the first handle is made, and call_once keeps simultaneous
// first calls from running it twice.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string* body;
  std::size_t limit;
  bool too_long = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  // A piece that would cross the limit is dropped whole, while an exact fit is kept: with limit 10
  // and 8 bytes held, 2 more pass and 3 stop the transfer.
  if (sink->body->size() + n > sink->limit) {
    sink->too_long = true;
    return 0;  // ends the transfer with a write error
  }
  if (sink->body->capacity() < sink->body->size() + n) {
    // Grow by hand so that no buffer that held part of a secret is dropped unwiped.
    std::string bigger;
    // Capacity 1000, size 900, n 200 and limit 1500 give min(1500, max(2000, 1100)) = 1500. The
    // cap cannot fall below what is needed, as the limit was checked above.
    bigger.reserve(std::min(sink->limit, std::max(2 * sink->body->capacity(), sink->body->size() + n)));
    bigger.append(*sink->body);
    pelmo_core::wipe(*sink->body);
    sink->body->swap(bigger);
  }
  sink->body->append(data, n);
  return n;
}

// Every descriptor of the desktop is closed on exec: a program it starts gets none of them.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// A CR or LF in the value would end the header line and start another. Bytes from 0x80 up pass.
bool fits_in_header(std::string_view value) {
  return std::ranges::none_of(value, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

}  // namespace

PostOutcome post_json(const std::string& url, const std::optional<std::string>& bearer, std::string_view json,
                      std::chrono::milliseconds time_limit, std::size_t body_limit) {
  PostOutcome out;
  const bool with_bearer = bearer && !bearer->empty();
  if (with_bearer && !fits_in_header(*bearer)) {
    out.failure = "the token holds a character that cannot be sent in a header";
    return out;
  }
  init_curl_once();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) {
    out.failure = "the HTTP client could not be made";
    return out;
  }
  std::unique_ptr<curl_slist, CurlFree> headers(
      curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8"));
  // Appending keeps the list's head, or fails and leaves the list as it was.
  if (!headers || (with_bearer && !curl_slist_append(headers.get(),
                                                      fmt::format("Authorization: Bearer {}", *bearer).c_str()))) {
    out.failure = "the HTTP client could not be made";
    return out;
  }
  char error[CURL_ERROR_SIZE] = {};
  Sink sink{&out.body, body_limit};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(time_limit.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // libcurl keeps only this pointer, so the text must outlive the transfer; the explicit size
  // below means it needs no terminating zero.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, json.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  const CURLcode done = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  out.status = status;
  if (done != CURLE_OK) {
    if (sink.too_long) {
      out.failure = fmt::format("the answer is longer than {} bytes", body_limit);
    } else {
      out.failure = error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(done));
    }
  }
  return out;
}

}  // namespace pelmo_desktop::tools
