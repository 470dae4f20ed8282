/*
 * Decides whether API callers need accounts, from one flag and both bind addresses.
 */
#include "state/options.h"

namespace pelmod::server {

bool accounts_required(const ServerOptions& options) {
  return options.require_accounts || options.tls_bind.has_value() || !options.bind.ip.is_loopback();
}

}  // namespace pelmod::server
