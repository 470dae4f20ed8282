#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ip.h"

namespace pelmo_test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One HTTP answer as it came off the wire.
struct HttpAnswer {
  int status = 0;
  HeaderList headers;  // in arrival order, names as sent
  std::string body;

  // The first header called `name` (ASCII case ignored), or nullptr.
  const std::string* header(std::string_view name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";
  // Sent after the Host header, in this order.
  HeaderList headers;
  std::string body;
  // The Host header: the address connected to when absent; none at all when `send_host` is false.
  std::optional<std::string> host;
  bool send_host = true;
};

// A blocking HTTP/1.1 client on one connection to a loopback server, plain or
// TLS (any certificate is taken). It writes requests exactly as asked, so tests
// can also send what no proper client would. Reads and writes give up after
// 20 seconds, so a fault cannot hang a test.
class HttpClient {
 public:
  // `from`: the address to connect from (another of 127.0.0.0/8, say); any when none.
  static HttpClient plain(const pelmo_core::net::SocketAddr& to, std::optional<pelmo_core::net::IpAddr> from = std::nullopt);
  // `alpn`: the application protocols offered ("h2", "http/1.1"), none by default.
  static HttpClient tls(const pelmo_core::net::SocketAddr& to, const std::vector<std::string>& alpn = {});

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  bool connected() const;
  // The client's own address, as the server sees it.
  std::optional<pelmo_core::net::SocketAddr> local() const;
  // The application protocol the TLS server chose; empty when none.
  std::string negotiated_protocol() const;

  // Sends the bytes as they are.
  bool send_raw(std::string_view bytes);
  // The next answer; for an answer to HEAD (`head`) no body is read. None when
  // the connection ended (or timed out) before a whole answer arrived.
  std::optional<HttpAnswer> read_answer(bool head = false);
  // Sends `request` (a content length whenever there is a body, or the method
  // is POST or PUT) and reads its answer.
  std::optional<HttpAnswer> send(const HttpRequest& request);
  // What arrives next, raw (at least a byte); empty once the connection has ended.
  std::string read_some();
  // True when the server has closed the connection: nothing more can be read.
  bool peer_closed();

  struct Impl;

 private:
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One request on a connection of its own.
std::optional<HttpAnswer> fetch(const pelmo_core::net::SocketAddr& to, const HttpRequest& request, bool tls = false);

}  // namespace pelmo_test
