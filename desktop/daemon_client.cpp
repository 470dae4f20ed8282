/*
 * Sends the desktop's HTTP requests to a daemon and turns what comes back into values or readable
 * error texts. Each request is described by a Request and passed to perform, which blocks until
 * libcurl is done and yields an Answer or a RequestFailure. An HTTP error status is still an
 * Answer at that level; the callers decide what it means. reach_error words the failures for the
 * user. The calls share no changing state beyond libcurl's one-time initialisation.
 */
#include "daemon_client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "json/reader.h"
#include "json/writer.h"
#include "base/wipe.h"

namespace pelmo_desktop {
namespace {

namespace json = pelmo_core::json;

constexpr std::size_t kBodyLimit = 10 * 1024 * 1024;
constexpr char kLineBreakInToken[] = "The token holds a line break, so it cannot be sent.";

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Borrows the token and the JSON body, so both must outlive the call to perform.
struct Request {
  const char* method = "GET";
  std::string url;
  std::optional<std::string_view> token;  // the bearer token, when one is sent
  const std::string* json_body = nullptr;
  std::chrono::milliseconds limit;
};

struct Answer {
  long status = 0;
  std::string body;
};

struct Sink {
  std::string body;
  // Tells classify why collect stopped the transfer, since libcurl itself only reports a write
  // error.
  bool too_large = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  // Returning fewer bytes than offered makes libcurl abort. With 10,485,000 bytes held, a piece of
  // 1,000 would pass the limit of 10,485,760 and is refused whole; a body of exactly the limit is
  // accepted.
  if (sink->body.size() + n > kBodyLimit) {
    sink->too_large = true;
    return 0;
  }
  sink->body.append(data, n);
  return n;
}

// The client's sockets are not inherited by programs the desktop starts.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Requests may start on several threads at once; call_once lets one of them initialise libcurl
// while the others wait.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The length is given because the set contains a zero byte, at which a plain literal would end.
bool has_line_break(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

// Sorts libcurl's result into the kinds that reach_error has words for. A timeout is tested first
// and carries the limit, which the message shows in seconds.
RequestFailure classify(CURLcode code, CURL* easy, const char* detail, const Sink& sink, std::chrono::milliseconds limit) {
  RequestFailure f;
  if (code == CURLE_OPERATION_TIMEDOUT) {
    f.kind = RequestFailure::Kind::ClientTimeout;
    f.limit = limit;
    return f;
  }
  if (code == CURLE_COULDNT_RESOLVE_HOST) {
    f.kind = RequestFailure::Kind::HostNotFound;
    return f;
  }
  if (code == CURLE_COULDNT_CONNECT || code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR) {
    // libcurl can report a refused connection and one the system gave up on with the same code, so
    // the system's errno tells them apart; other values fall through to Other.
    long os_errno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
    if (os_errno == ECONNREFUSED) {
      f.kind = RequestFailure::Kind::Refused;
      return f;
    }
    if (os_errno == ETIMEDOUT) {
      f.kind = RequestFailure::Kind::SystemTimeout;
      return f;
    }
  }
  f.kind = RequestFailure::Kind::Other;
  if (sink.too_large) {
    f.text = fmt::format("the answer is larger than {} bytes", kBodyLimit);
  } else if (detail[0] != '\0') {
    f.text = detail;
  } else {
    f.text = curl_easy_strerror(code);
  }
  return f;
}

std::expected<Answer, RequestFailure> perform(const Request& request) {
  global_init();
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) return std::unexpected(RequestFailure{RequestFailure::Kind::Other, 0, "cannot make an HTTP client", {}});
  CURL* c = easy.get();
  char detail[CURL_ERROR_SIZE] = {};
  Sink sink;
  std::string authorization;
  std::unique_ptr<curl_slist, ListFree> headers;
  // Appending returns the head of the list, usually the same pointer. It is released first because
  // reset would otherwise free the list it is about to keep.
  auto add_header = [&](const char* line) { headers.reset(curl_slist_append(headers.release(), line)); };
  if (request.token) {
    authorization = fmt::format("Authorization: Bearer {}", *request.token);
    add_header(authorization.c_str());
  }
  if (request.json_body) add_header("Content-Type: application/json; charset=utf-8");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  // A redirect comes back as an ordinary 3xx answer, so the token and the password are not sent on
  // to another address.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // The tunnel and the daemons on a VPN are reached directly, never through
  // a proxy that the environment may name.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  // Keeps libcurl from using signals for timeouts, which do not go together with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Covers the whole transfer, connecting included; libcurl takes 0 as no limit at all.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.limit.count()));
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  static const std::string kNoBody;
  if (std::string_view(request.method) == "POST") {
    // Without a body of its own the request carries none, and no form type.
    if (!request.json_body) add_header("Content-Type:");
    // An empty string rather than null: for a POST with null fields libcurl would ask a read
    // callback for the body.
    const std::string& body = request.json_body ? *request.json_body : kNoBody;
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // Points at the caller's buffer, so no copy of a password is left behind.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  const CURLcode code = curl_easy_perform(c);
  pelmo_core::wipe(authorization);
  if (code != CURLE_OK) return std::unexpected(classify(code, c, detail, sink, request.limit));
  Answer answer;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(sink.body);
  return answer;
}

// Rounds up, so 1500 ms reads as 2 seconds and 2000 ms stays 2; a limit of half a second reads as
// 1, not 0.
long seconds_of(std::chrono::milliseconds limit) {
  return static_cast<long>((limit.count() + 999) / 1000);
}

}  // namespace

std::string reach_error(const RequestFailure& failure, std::string_view host, std::string_view address) {
  using Kind = RequestFailure::Kind;
  switch (failure.kind) {
    case Kind::Status:
      if (failure.status == 401) {
        return "The server answered but did not accept this token. Make a token in Pelmo (your account > API "
               "tokens) or with \"pelmo token create\" on the server.";
      }
      if (failure.status == 403) return "The server refused this request from here.";
      return fmt::format("The server at {} answered with HTTP {}; it may not be a Pelmo daemon.", host, failure.status);
    case Kind::Refused:
      return fmt::format("Nothing answered at {}: the port is closed or a firewall blocks it.", host);
    case Kind::SystemTimeout:
      return fmt::format("No answer from {}: this computer has no route to it. Is WireGuard connected?", host);
    case Kind::ClientTimeout:
      return fmt::format("No answer from {} within {} seconds: this computer has no route to it. Is WireGuard connected?",
                         host, seconds_of(failure.limit));
    case Kind::HostNotFound:
      return fmt::format("Cannot find {}: check the name.", host);
    case Kind::Other:
      break;
  }
  return fmt::format("Could not reach {}: {}", address, failure.text);
}

std::expected<std::string, std::string> sign_in(std::string_view base, std::string_view host, std::string_view address,
                                                std::string_view user, std::string_view password, RequestLimit limit) {
  std::string body;
  json::Writer w(body);
  w.begin_object().key("username").string(user).key("password").string(password).key("client").string("desktop");
  w.end_object();
  Request request{"POST", fmt::format("{}/api/auth/login", base), std::nullopt, &body, limit.overall};
  auto answer = perform(request);
  // Wiped before the result is looked at, so this buffer is cleared on success and failure alike.
  pelmo_core::wipe(body);
  if (!answer) return std::unexpected(reach_error(answer.error(), host, address));
  auto read = json::parse(answer->body);
  // A body that is not JSON becomes an empty value, leaving the status to decide the message.
  const json::Value value = read ? std::move(*read) : json::Value();
  if (answer->status == 404 || answer->status == 405) {
    return std::unexpected("This server is an older Pelmo without accounts: use its token instead.");
  }
  if (answer->status == 200) {
    if (const auto* token = value["token"].as_string()) return *token;
    return std::unexpected("The server's answer had no session.");
  }
  if (const auto* error = value["error"].as_string()) return std::unexpected(*error);
  return std::unexpected(fmt::format("The server answered HTTP {}.", answer->status));
}

std::expected<json::Value, std::string> get_with_token(std::string_view base, std::string_view path,
                                                       std::string_view token, std::string_view host,
                                                       std::string_view address, RequestLimit limit) {
  // A line break would end the Authorization header early, so no request is made.
  if (has_line_break(token)) return std::unexpected(kLineBreakInToken);
  Request request{"GET", fmt::format("{}{}", base, path), std::nullopt, nullptr, limit.overall};
  if (!token.empty()) request.token = token;
  auto answer = perform(request);
  if (!answer) return std::unexpected(reach_error(answer.error(), host, address));
  // From 400 up the status is worded by reach_error, so a 401 gives the advice about tokens;
  // anything lower is parsed as JSON.
  if (answer->status >= 400) {
    return std::unexpected(
        reach_error(RequestFailure{RequestFailure::Kind::Status, static_cast<int>(answer->status), {}, {}}, host,
                    address));
  }
  auto value = json::parse(answer->body);
  if (!value) return std::unexpected("json: " + value.error().to_string());
  return std::move(*value);
}

// Signing out is best effort: the outcome is dropped, and a token that cannot be sent is passed
// over silently.
void sign_out(std::string_view base, std::string_view token, RequestLimit limit) {
  if (has_line_break(token)) return;
  Request request{"POST", fmt::format("{}/api/auth/logout", base), token, nullptr, limit.overall};
  (void)perform(request);
}

}  // namespace pelmo_desktop
