/*
 * Answers TLS connections one after another on its own thread: serve() accepts, handle() does the
 * handshake, reads the request head, looks its target up in the table and writes the answer. The
 * constructor starts that thread last, once the certificate, context, socket and port are set, and
 * throws when one of these steps fails. The table and the recorded paths are shared with the
 * test's thread under mutex_, so answers can change while the server runs.
 */
#include "update_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <fstream>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "tls/cert.h"
#include "tls/fingerprint.h"
#include "tls/pem.h"

namespace pelmo_test {
namespace {

// SSL_write takes an int length and may report fewer bytes than asked, so the data goes out in
// pieces of at most 64 KiB. A failed write ends the answer silently, as a client that has gone
// needs no more.
void write_all(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    const int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 64 * 1024)));
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

}  // namespace

UpdateServer::UpdateServer() {
  // A client that gives up mid-answer must not end the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  // The certificate names the host that url() puts in its addresses, so a client's host check
  // matches.
  auto made = pelmod::tls::generate_certificate({"127.0.0.1"});
  if (!made) throw std::runtime_error(made.error().to_string());
  ca_file_ = dir_ / "update-server.pem";
  std::ofstream(ca_file_) << pelmod::tls::write_pem("CERTIFICATE", made->cert);
  fingerprint_ = pelmod::tls::fingerprint_text(made->cert);

  ctx_ = SSL_CTX_new(TLS_server_method());
  // d2i_X509 moves the pointer it is given past what it parsed, hence a local copy; the key below
  // is handled alike.
  const unsigned char* cert = made->cert.data();
  std::unique_ptr<X509, decltype(&X509_free)> x509(d2i_X509(nullptr, &cert, static_cast<long>(made->cert.size())),
                                                   X509_free);
  const unsigned char* key = made->key.der.data();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      d2i_AutoPrivateKey(nullptr, &key, static_cast<long>(made->key.der.size())), EVP_PKEY_free);
  if (!x509 || !pkey || SSL_CTX_use_certificate(ctx_, x509.get()) != 1 || SSL_CTX_use_PrivateKey(ctx_, pkey.get()) != 1)
    throw std::runtime_error("the update server's certificate was refused");

  // The port in addr stays 0, so the system picks a free one, which getsockname then reports.
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("the update server cannot listen");
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

// The order matters: shutdown makes accept4 fail, which ends serve(); only after the join are the
// socket and the context, both used by the thread, released.
UpdateServer::~UpdateServer() {
  ::shutdown(listener_, SHUT_RDWR);  // wakes the accept
  thread_.join();
  ::close(listener_);
  SSL_CTX_free(ctx_);
}

void UpdateServer::answer(const std::string& path, Answer answer) {
  std::lock_guard lock(mutex_);
  answers_[path] = std::move(answer);
}

std::string UpdateServer::url(std::string_view path) const { return fmt::format("https://127.0.0.1:{}{}", port_, path); }

std::vector<std::string> UpdateServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void UpdateServer::serve() {
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    handle(fd);
    ::close(fd);
  }
}

void UpdateServer::handle(int fd) {
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  // A client that breaks off the handshake, for instance because it does not trust the
  // certificate, leaves no entry in requests().
  if (SSL_accept(ssl) != 1) {
    SSL_free(ssl);
    return;
  }
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
  }
  const auto first_space = request.find(' ');
  // In "GET /pelmo/latest.json HTTP/1.1" the spaces are at 3 and 22, so the path is the 22 - 3 - 1
  // = 18 characters from position 4.
  const auto second_space = request.find(' ', first_space + 1);
  const std::string path = first_space == std::string::npos || second_space == std::string::npos
                               ? std::string()
                               : request.substr(first_space + 1, second_space - first_space - 1);
  Answer a{404, "no such file", BodyEnd::Length};
  {
    // The answer is copied under the lock, so a slow client does not block answer() or requests()
    // during the sending.
    std::lock_guard lock(mutex_);
    requests_.push_back(path);
    if (auto found = answers_.find(path); found != answers_.end()) a = found->second;
  }
  std::string head = fmt::format("HTTP/1.1 {} {}\r\nConnection: close\r\nContent-Type: application/octet-stream\r\n",
                                 a.status, reason(a.status));
  if (a.end != BodyEnd::Close) head += fmt::format("Content-Length: {}\r\n", a.body.size());
  head += "\r\n";
  write_all(ssl, head);
  // A CutShort body of 11 bytes announces 11 and sends 5.
  write_all(ssl, a.end == BodyEnd::CutShort ? std::string_view(a.body).substr(0, a.body.size() / 2)
                                            : std::string_view(a.body));
  // This sends TLS's own closing notice after a cut body too, so the client can tell the loss by
  // the length alone.
  SSL_shutdown(ssl);
  SSL_free(ssl);
}

}  // namespace pelmo_test
