/*
 * Builds the server's TLS configuration, binds a TCP listener and spawns an accept loop that is
 * given the same HandoffQueue as the returned TlsListener. The configuration comes first, so
 * unusable certificates or keys fail before a port is bound. accept() takes connections from the
 * queue, and destroying or overwriting the listener closes it, after which sends into it return
 * false.
 */
#include "tls/listen.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "host/endpoint.h"
#include "host/tcp_listen.h"
#include "tls/openssl.h"

namespace pelmod::tls {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using pelmo_core::Error;
using pelmo_core::Result;
using pelmo_core::fail;

constexpr const char* kSuites13 = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kSuites12 =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:P-256:P-384";

using Pkcs8 = std::unique_ptr<PKCS8_PRIV_KEY_INFO, ossl::Deleter<PKCS8_PRIV_KEY_INFO_free>>;

std::unexpected<Error> certificate_failure(std::string_view what) {
  return fail(Error(ossl::take_error(what)).context("TLS certificate"));
}

// Null when the bytes do not decode in the encoding that the key is labelled with; no other
// encoding is tried.
ossl::Pkey decode_key(const PrivateKeyDer& key) {
  const unsigned char* p = key.der.data();
  long len = static_cast<long>(key.der.size());
  ossl::Pkey out;
  switch (key.encoding) {
    case KeyEncoding::Pkcs8: {
      Pkcs8 info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len));
      if (info) out.reset(EVP_PKCS82PKEY(info.get()));
      break;
    }
    case KeyEncoding::Sec1:
      out.reset(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len));
      break;
    case KeyEncoding::Pkcs1:
      out.reset(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len));
      break;
  }
  // The d2i calls move p past what they parsed. A 120-byte key in a 121-byte buffer leaves p one
  // short of the end, and the key is dropped.
  if (out && p != key.der.data() + key.der.size()) out.reset();
  return out;
}

}  // namespace

Result<std::shared_ptr<asio::ssl::context>> server_config(const TlsMaterial& material) {
  // OpenSSL's error queue belongs to the thread and keeps old entries, which could otherwise pass
  // for the cause of a failure below.
  ERR_clear_error();
  ossl::Ctx ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return fail(ossl::take_error("cannot make a TLS context"));
  SSL_CTX* c = ctx.get();
  if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) == 0 || SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) == 0) {
    return fail(ossl::take_error("no usable protocol versions configured"));
  }
  if (SSL_CTX_set_ciphersuites(c, kSuites13) == 0 || SSL_CTX_set_cipher_list(c, kSuites12) == 0) {
    // The message here is fixed, so the queued errors are discarded rather than left for this
    // thread's next OpenSSL call.
    ERR_clear_error();
    return fail("no usable cipher suites configured");
  }
  if (SSL_CTX_set1_groups_list(c, kGroups) == 0) {
    ERR_clear_error();
    return fail("no kx groups configured");
  }
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION |
                             SSL_OP_NO_TICKET);
  // A connection that waits for its next request holds no record buffers.
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
  // No resumption at all: nothing of a session outlives its connection.
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  // SSL_OP_NO_TICKET alone still lets TLS 1.3 send stateful tickets; a count of zero stops those
  // too.
  SSL_CTX_set_num_tickets(c, 0);
  // On a server this means that no client certificate is requested.
  SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);

  if (material.certs.empty()) return fail(Error("no certificate").context("TLS certificate"));
  for (std::size_t i = 0; i < material.certs.size(); ++i) {
    const Der& der = material.certs[i];
    const unsigned char* p = der.data();
    ossl::Cert cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert || p != der.data() + der.size()) return certificate_failure("invalid certificate encoding");
    // The first certificate must be the server's own; the others are sent as its chain, in this
    // order. Both calls take their own reference, so `cert` can free its one at the end of each
    // turn.
    int ok = i == 0 ? SSL_CTX_use_certificate(c, cert.get()) : SSL_CTX_add1_chain_cert(c, cert.get());
    if (ok != 1) return certificate_failure("certificate refused");
  }
  ossl::Pkey key = decode_key(material.key);
  if (!key) return certificate_failure("invalid private key encoding");
  if (SSL_CTX_use_PrivateKey(c, key.get()) != 1) return certificate_failure("private key refused");
  if (SSL_CTX_check_private_key(c) != 1) return certificate_failure("the private key does not match the certificate");
  // The Asio context takes ownership of the handle and frees it, so `ctx` has to let go of it.
  return std::make_shared<asio::ssl::context>(ctx.release());
}

TlsListener::TlsListener(std::shared_ptr<HandoffQueue> queue, pelmo_core::net::SocketAddr local)
    : queue_(std::move(queue)), local_(local) {}

// The queue held so far is closed first, so its waiting senders finish with false. `other` is left
// with a null queue, and its destructor then closes nothing.
TlsListener& TlsListener::operator=(TlsListener&& other) noexcept {
  if (this != &other) {
    if (queue_) queue_->close();
    queue_ = std::move(other.queue_);
    local_ = other.local_;
  }
  return *this;
}

TlsListener::~TlsListener() {
  if (queue_) queue_->close();
}

// Must not be called on a moved-from listener, whose queue is null.
asio::awaitable<std::optional<TlsConnection>> TlsListener::accept() { return queue_->receive(); }

Result<TlsListener> listen_on(const asio::any_io_executor& executor, pelmo_core::net::SocketAddr bind,
                              const TlsMaterial& material, AcceptTimes times, std::shared_ptr<AcceptGate> gate) {
  auto config = server_config(material);
  if (!config) return std::unexpected(config.error());

  auto listening = listen_tcp(executor, bind);
  if (!listening) return std::unexpected(listening.error());
  tcp::acceptor acceptor = std::move(*listening);

  boost::system::error_code ec;
  // The address is read back because binding to port 0 lets the system choose the port; `local`
  // then holds the real one.
  tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(Error(ec.message()));
  auto local = from_endpoint(bound);
  if (!local) return std::unexpected(Error("the TLS listener has no IP address"));

  auto queue = std::make_shared<HandoffQueue>();
  asio::co_spawn(executor, accept_loop(std::move(acceptor), *local, std::move(*config), queue, times, std::move(gate)),
                 asio::detached);
  return TlsListener(std::move(queue), *local);
}

// The body starts only when awaited and `material` is a reference, so the caller must keep it
// alive until this completes.
asio::awaitable<Result<TlsListener>> listen(pelmo_core::net::SocketAddr bind, const TlsMaterial& material,
                                            AcceptTimes times, std::shared_ptr<AcceptGate> gate) {
  // A named value: g++ 12 destroys some temporaries of a co_await expression twice.
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  co_return listen_on(executor, bind, material, times, std::move(gate));
}

}  // namespace pelmod::tls
