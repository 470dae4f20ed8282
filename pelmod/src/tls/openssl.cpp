/*
 * Takes the reason for a failed OpenSSL call and clears the queue, so that a later failure is not
 * blamed on a stale entry.
 */
#include "tls/openssl.h"

#include <openssl/err.h>

namespace pelmod::tls::ossl {

std::string take_error(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  std::string text;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    text = reason != nullptr ? reason : std::string("OpenSSL error ") + std::to_string(code);
  } else {
    text = fallback;
  }
  ERR_clear_error();
  return text;
}

}  // namespace pelmod::tls::ossl
