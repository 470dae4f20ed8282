/*
 * A small blocking HTTP/1.1 client over a socket, with OpenSSL on top when TLS is asked for.
 * Connecting gives back a client even on failure, marked by a negative descriptor that connected()
 * reports. Reads go through one buffer in Impl: fill appends what arrives, line and take cut
 * pieces off its front, and bytes left over wait for the next read on the same connection. send
 * writes one request and reads one answer before it returns.
 */
#include "http_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <openssl/ssl.h>

namespace pelmo_test {
namespace {

constexpr int kTimeoutSeconds = 20;

bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

int connect_to(const pelmo_core::net::SocketAddr& to, const std::optional<pelmo_core::net::IpAddr>& from) {
  sockaddr_storage storage{};
  socklen_t length = pelmo_core::net::to_sockaddr(to, storage);
  int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (from) {
    sockaddr_storage own{};
    // Port 0 leaves the port to the kernel; only the source address is fixed.
    socklen_t own_length = pelmo_core::net::to_sockaddr(pelmo_core::net::SocketAddr{*from, 0}, own);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&own), own_length) != 0) {
      ::close(fd);
      return -1;
    }
  }
  // Set before connect, because on Linux the send time-out bounds connecting too. The limit holds
  // for each blocking call, not for a whole answer.
  timeval limit{kTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  int one = 1;
  // Small writes go out at once instead of waiting for earlier data to be acknowledged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

const std::string* HttpAnswer::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (same_name(n, name)) return &v;
  }
  return nullptr;
}

struct HttpClient::Impl {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  std::string host;     // the address connected to, as a Host value
  std::string pending;  // read but not yet taken
  bool ended = false;   // the peer closed, or reading failed

  // SSL_set_fd leaves the descriptor with its caller, so SSL_free does not close it and it is
  // closed here.
  ~Impl() {
    if (ssl != nullptr) SSL_free(ssl);
    if (ctx != nullptr) SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }

  bool write_all(std::string_view data) {
    while (!data.empty()) {
      // send may take only part of the data, so the loop drops what went and goes on. MSG_NOSIGNAL
      // turns a closed peer into an error instead of a SIGPIPE that would end the test program.
      long n = ssl != nullptr ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                              : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads more into `pending`; false at the end.
  bool fill() {
    if (ended || fd < 0) return false;
    char chunk[16 * 1024];
    long n = ssl != nullptr ? SSL_read(ssl, chunk, sizeof chunk) : ::recv(fd, chunk, sizeof chunk, 0);
    // A close, an error and a time-out all end reading for good: later calls return false without
    // touching the socket.
    if (n <= 0) {
      ended = true;
      return false;
    }
    pending.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  // Takes one line and drops its CRLF, reading more until one is there. An unfinished line at the
  // end gives none and stays pending.
  std::optional<std::string> line() {
    for (;;) {
      std::size_t end = pending.find("\r\n");
      if (end != std::string::npos) {
        std::string out = pending.substr(0, end);
        pending.erase(0, end + 2);
        return out;
      }
      if (!fill()) return std::nullopt;
    }
  }

  // Exactly `n` bytes or none; when the connection ends short, what did arrive stays pending.
  std::optional<std::string> take(std::size_t n) {
    while (pending.size() < n) {
      if (!fill()) return std::nullopt;
    }
    std::string out = pending.substr(0, n);
    pending.erase(0, n);
    return out;
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, as destroying it requires. A moved-from client holds no
// Impl and can only be assigned to or destroyed.
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

HttpClient HttpClient::plain(const pelmo_core::net::SocketAddr& to, std::optional<pelmo_core::net::IpAddr> from) {
  auto impl = std::make_unique<Impl>();
  impl->fd = connect_to(to, from);
  impl->host = pelmo_core::net::to_string(to);
  return HttpClient(std::move(impl));
}

HttpClient HttpClient::tls(const pelmo_core::net::SocketAddr& to, const std::vector<std::string>& alpn) {
  HttpClient client = plain(to);
  Impl& impl = *client.impl_;
  if (impl.fd < 0) return client;
  impl.ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(impl.ctx, SSL_VERIFY_NONE, nullptr);
  // ALPN's wire form puts one length byte before each name: "h2" becomes 2, 'h', '2'. A name must
  // therefore fit in 255 bytes.
  std::string wire;
  for (const auto& name : alpn) {
    wire += static_cast<char>(name.size());
    wire += name;
  }
  if (!wire.empty()) {
    SSL_CTX_set_alpn_protos(impl.ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
  }
  impl.ssl = SSL_new(impl.ctx);
  SSL_set_fd(impl.ssl, impl.fd);
  // A failed handshake is marked by the descriptor alone; ssl and ctx stay for ~Impl to free, and
  // the -1 keeps it from closing the descriptor twice.
  if (SSL_connect(impl.ssl) != 1) {
    ::close(impl.fd);
    impl.fd = -1;
  }
  return client;
}

bool HttpClient::connected() const { return impl_->fd >= 0; }

std::string HttpClient::negotiated_protocol() const {
  if (impl_->ssl == nullptr) return {};
  const unsigned char* name = nullptr;
  unsigned length = 0;
  // The name belongs to OpenSSL and has no ending null, so it is copied by its length.
  SSL_get0_alpn_selected(impl_->ssl, &name, &length);
  if (length == 0) return {};
  return std::string(reinterpret_cast<const char*>(name), length);
}

std::optional<pelmo_core::net::SocketAddr> HttpClient::local() const {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (impl_->fd < 0 || getsockname(impl_->fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return std::nullopt;
  return pelmo_core::net::from_sockaddr(reinterpret_cast<const sockaddr*>(&storage), length);
}

bool HttpClient::send_raw(std::string_view bytes) { return connected() && impl_->write_all(bytes); }

std::optional<HttpAnswer> HttpClient::read_answer(bool head) {
  Impl& c = *impl_;
  auto status_line = c.line();
  // "HTTP/1.1 200" is 12 characters, with the three status digits starting at index 9.
  if (!status_line || !status_line->starts_with("HTTP/1.") || status_line->size() < 12) return std::nullopt;
  HttpAnswer answer;
  answer.status = std::stoi(status_line->substr(9, 3));
  for (;;) {
    auto l = c.line();
    if (!l) return std::nullopt;
    if (l->empty()) break;
    std::size_t colon = l->find(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string value = l->substr(colon + 1);
    // For a blank value the search gives npos, and erase then clears it all.
    value.erase(0, value.find_first_not_of(" \t"));
    answer.headers.emplace_back(l->substr(0, colon), value);
  }
  // These answers have no body whatever their headers say, and waiting for one would block. A 1xx
  // comes back as an answer of its own; the final one takes another call.
  if (head || answer.status < 200 || answer.status == 204 || answer.status == 304) return answer;
  if (const std::string* length = answer.header("content-length")) {
    auto body = c.take(std::stoull(*length));
    if (!body) return std::nullopt;
    answer.body = std::move(*body);
  } else if (const std::string* coding = answer.header("transfer-encoding");
             coding != nullptr && same_name(*coding, "chunked")) {
    for (;;) {
      auto size_line = c.line();
      if (!size_line) return std::nullopt;
      // Sizes are hexadecimal, and parsing stops at the first other character: "1a;x" gives 26.
      std::size_t size = std::stoull(*size_line, nullptr, 16);
      // The two extra bytes are the CRLF after the chunk's data. For the closing chunk of size 0
      // they are the empty line that ends the body, so the next answer starts clean.
      auto chunk = c.take(size + 2);
      if (!chunk) return std::nullopt;
      if (size == 0) break;
      answer.body += chunk->substr(0, size);
    }
  } else {
    // With neither header, only the end of the connection marks the end of the body.
    while (c.fill()) {
    }
    answer.body = std::move(c.pending);
    c.pending.clear();
  }
  return answer;
}

std::optional<HttpAnswer> HttpClient::send(const HttpRequest& request) {
  std::string text = request.method + " " + request.target + " HTTP/1.1\r\n";
  if (request.send_host) text += "Host: " + request.host.value_or(impl_->host) + "\r\n";
  for (const auto& [name, value] : request.headers) text += name + ": " + value + "\r\n";
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    text += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  }
  text += "\r\n";
  text += request.body;
  if (!send_raw(text)) return std::nullopt;
  return read_answer(request.method == "HEAD");
}

std::string HttpClient::read_some() {
  Impl& c = *impl_;
  // Reads only when nothing is pending, so bytes left over from an earlier answer come first.
  if (c.pending.empty()) c.fill();
  return std::exchange(c.pending, std::string());
}

bool HttpClient::peer_closed() {
  Impl& c = *impl_;
  // Unread bytes settle the question without a read. Otherwise this blocks, and data that arrives
  // stays pending for the next read.
  if (!c.pending.empty()) return false;
  return !c.fill();
}

std::optional<HttpAnswer> fetch(const pelmo_core::net::SocketAddr& to, const HttpRequest& request, bool tls) {
  HttpClient client = tls ? HttpClient::tls(to) : HttpClient::plain(to);
  if (!client.connected()) return std::nullopt;
  return client.send(request);
}

}  // namespace pelmo_test
