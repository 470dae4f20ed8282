#pragma once

// Ownership of OpenSSL objects and its error queue, for the sources of this folder.

#include <memory>
#include <string>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace pelmod::tls::ossl {

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Ctx = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;
using Ssl = std::unique_ptr<SSL, Deleter<SSL_free>>;

// The reason text of the oldest entry of this thread's OpenSSL error queue, or
// `fallback` when the queue holds none. Empties the queue.
std::string take_error(std::string_view fallback);

}  // namespace pelmod::tls::ossl
