/*
 * Runs one HTTP exchange on a fresh libcurl handle and reports status, body and failure together.
 * http_exchange builds the header list, sets the options, then performs; libcurl calls take for
 * each piece of the body, and take either keeps it or hands it to on_data. Sink carries the reason
 * when take stops the transfer, and failure_of reads it afterwards. The headers, sink, error
 * buffer and request body must live until curl_easy_perform returns, as libcurl holds only
 * pointers to them.
 */
#include "client/http_exchange.h"

#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/wipe.h"

namespace pelmo_desktop {
namespace {

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

void init_once() {
  // curl_global_init must run before a handle is made, and call_once makes threads that arrive
  // together wait for it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one transfer, passed to take as its user pointer. The two flags are needed because
// libcurl reports both kinds of refused piece as the same write error.
struct Sink {
  CURL* curl = nullptr;
  const HttpRequest* request = nullptr;
  std::string* body = nullptr;
  std::uint64_t received = 0;
  bool too_large = false;
  bool store_failed = false;
};

// Appends a piece to the outcome's body, which grows within `limit`.
void keep(std::string& body, const char* data, std::size_t n, std::size_t limit) {
  // Letting append reallocate would free the old buffer with its content still in it, so growth is
  // done here and the old buffer is wiped first.
  if (body.capacity() < body.size() + n) {
    std::string bigger;
    // Doubles, capped at the limit: a full 8 MiB under a 10 MiB limit grows to 10, not 16. take
    // has already checked that the piece fits.
    bigger.reserve(std::min(limit, std::max(2 * body.capacity(), body.size() + n)));
    bigger.append(body);
    pelmo_core::wipe(body);
    body.swap(bigger);
  }
  body.append(data, n);
}

std::size_t take(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  const std::size_t limit = sink->request->body_limit;
  // A body of exactly the limit passes; the piece that would exceed it is dropped whole.
  if (sink->received + n > limit) {
    sink->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  sink->received += n;
  if (!sink->request->on_data) {
    keep(*sink->body, data, n, limit);
  } else if (!sink->request->on_data(std::span<const char>(data, n))) {
    sink->store_failed = true;
    return 0;
  }
  if (sink->request->on_chunk) {
    curl_off_t total = -1;
    std::optional<std::uint64_t> known;
    // libcurl gives -1 when the length is unknown, and known then stays empty.
    if (curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total) == CURLE_OK && total >= 0)
      known = static_cast<std::uint64_t>(total);
    sink->request->on_chunk(n, known);
  }
  return n;
}

// libcurl opens its sockets without close-on-exec; ours must not reach a
// program that the desktop starts.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

HttpFailure failure_of(CURLcode code, CURL* c, const char* detail, const Sink& sink) {
  using Kind = HttpFailure::Kind;
  HttpFailure f;
  f.summary = curl_easy_strerror(code);
  f.detail = detail;
  // The sink's flags come first, because the code alone would only say that writing failed.
  if (sink.too_large) {
    f.kind = Kind::TooLarge;
  } else if (sink.store_failed) {
    f.kind = Kind::Store;
  } else if (code == CURLE_HTTP_RETURNED_ERROR) {
    f.kind = Kind::ErrorStatus;
  } else if (code == CURLE_OPERATION_TIMEDOUT) {
    f.kind = Kind::Timeout;
  } else if (code == CURLE_COULDNT_RESOLVE_HOST) {
    f.kind = Kind::HostNotFound;
  } else if (code == CURLE_COULDNT_CONNECT || code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR) {
    long os_errno = 0;
    curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
    f.kind = Kind::Connection;
    f.os_errno = static_cast<int>(os_errno);
  }
  return f;
}

}  // namespace

HttpOutcome http_exchange(const HttpRequest& request) {
  HttpOutcome out;
  auto setup_failed = [&out] {
    out.failure = HttpFailure{HttpFailure::Kind::Setup, 0, "the HTTP client could not be made", {}};
    return std::move(out);
  };
  init_once();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return setup_failed();
  CURL* c = curl.get();

  std::unique_ptr<curl_slist, CurlFree> headers;
  std::string authorization;
  bool listed = true;
  auto add_header = [&](const char* line) {
    // Append returns the list's head, so only the first call sets the owner. On failure the old
    // list stays owned and is freed as usual.
    curl_slist* longer = curl_slist_append(headers.get(), line);
    if (!longer) listed = false;
    else if (!headers) headers.reset(longer);
  };
  const bool post = request.method == HttpRequest::Method::Post;
  // For a POST without a body, a header name with nothing after the colon tells libcurl to leave
  // out the content type it would otherwise add.
  if (request.json_body) add_header("Content-Type: application/json; charset=utf-8");
  else if (post) add_header("Content-Type:");
  if (request.bearer) {
    authorization = fmt::format("Authorization: Bearer {}", *request.bearer);
    add_header(authorization.c_str());
  }
  pelmo_core::wipe(authorization);  // libcurl's list holds its own copy
  if (!listed) return setup_failed();

  const char* scheme = request.scheme == HttpRequest::Scheme::Https ? "https" : "http";
  // An empty body still needs a buffer: without one libcurl would read the body from a callback.
  const std::string_view body = request.json_body.value_or(std::string_view());
  const char* fields = body.empty() ? "" : body.data();
  char detail[CURL_ERROR_SIZE] = {};
  Sink sink{c, &request, &out.body};
  // The chain stops at the first refused option, so no request goes out half configured.
  // POSTFIELDS keeps the caller's pointer, and the explicit size is needed because a view need not
  // end in a NUL.
  const bool set =
      curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, scheme) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L) == CURLE_OK &&
      (!request.follow_redirects || (curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, scheme) == CURLE_OK &&
                                     curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L) == CURLE_OK)) &&
      curl_easy_setopt(c, CURLOPT_PROXY, "") == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.time_limit.count())) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_FAILONERROR, request.error_status_fails ? 1L : 0L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, take) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink) == CURLE_OK &&
      (!headers || curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK) &&
      (!post || (curl_easy_setopt(c, CURLOPT_POST, 1L) == CURLE_OK &&
                 curl_easy_setopt(c, CURLOPT_POSTFIELDS, fields) == CURLE_OK &&
                 curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) ==
                     CURLE_OK)) &&
      (request.user_agent.empty() || curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str()) == CURLE_OK) &&
      (request.ca_file.empty() || curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file.c_str()) == CURLE_OK);
  if (!set) return setup_failed();

  const CURLcode done = curl_easy_perform(c);
  // Read on failure too: with error_status_fails the status is known although the exchange failed.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  if (done != CURLE_OK) out.failure = failure_of(done, c, detail, sink);
  return out;
}

}  // namespace pelmo_desktop
