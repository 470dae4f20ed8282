#include "server/process.h"

#include <mutex>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include "host/descriptors.h"
#include "base/log.h"
#include "state/server_log.h"

namespace pelmod::server {

void prepare_process() {
  static std::once_flag done;
  std::call_once(done, [] {
    // The first initialisation decides about the exit handler, so this comes before any other use.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                     nullptr);
    auto& log = logger();
    auto limit = raise_descriptor_limit();
    if (!limit) {
      log.warn("descriptor limit: {}", limit.error().to_string());
    } else {
      log.debug("descriptor limit {}", *limit);
    }
  });
}

}  // namespace pelmod::server
