#include "update/transfer.h"

#include <sys/socket.h>

#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

namespace pelmo_desktop::update {
namespace {

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

struct Sink {
  CURL* curl = nullptr;
  const TransferOptions* options = nullptr;
  std::vector<std::uint8_t> body;
  bool too_long = false;
};

std::size_t take(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (sink->body.size() + n > sink->options->limit) {
    sink->too_long = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  sink->body.insert(sink->body.end(), data, data + n);
  if (sink->options->on_chunk) {
    curl_off_t total = -1;
    std::optional<std::uint64_t> known;
    if (curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total) == CURLE_OK && total >= 0)
      known = static_cast<std::uint64_t>(total);
    sink->options->on_chunk(n, known);
  }
  return n;
}

// libcurl opens its sockets without close-on-exec; ours must not reach a
// program that a restart starts.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

void init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> https_get(const std::string& url,
                                                                const TransferOptions& options) {
  init_once();
  std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
  if (!curl) return std::unexpected(std::string("the update request could not be set up"));
  Sink sink{curl.get(), &options, {}, false};
  CURL* c = curl.get();
  const bool set =
      curl_easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count())) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, take) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket) == CURLE_OK &&
      (options.user_agent.empty() || curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str()) == CURLE_OK) &&
      (options.ca_file.empty() || curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str()) == CURLE_OK);
  if (!set) return std::unexpected(std::string("the update request could not be set up"));

  const CURLcode done = curl_easy_perform(c);
  if (sink.too_long) return std::unexpected(fmt::format("the update server sent more than {} bytes", options.limit));
  if (done == CURLE_HTTP_RETURNED_ERROR) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return std::unexpected(fmt::format("the update server answered HTTP {}", status));
  }
  if (done != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(done)));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return std::unexpected(fmt::format("the update server answered HTTP {}", status));
  return std::move(sink.body);
}

}  // namespace pelmo_desktop::update
