// When the daemon requires accounts.
#include <gtest/gtest.h>

#include "state/options.h"

using pelmod::server::accounts_required;
using pelmod::server::ServerOptions;

// Accounts are required when asked for, when the plain address is not loopback, or when a TLS
// address is set, even a loopback one, as the last case shows.
TEST(Options, AccountsRequired) {
  struct Case {
    const char* bind;
    const char* tls_bind;  // empty: none
    bool require;
    bool required;
  };
  const Case cases[] = {
      {"127.0.0.1:4178", "", false, false},
      {"127.0.0.2:4178", "", false, false},
      {"127.255.255.254:1", "", false, false},
      {"[::1]:4178", "", false, false},
      {"127.0.0.1:4178", "", true, true},
      {"0.0.0.0:4178", "", false, true},
      {"128.0.0.1:4178", "", false, true},
      {"[::ffff:127.0.0.1]:4178", "", false, true},
      {"[::]:4178", "", false, true},
      {"[::1]:4178", "127.0.0.1:4443", false, true},
  };
  for (const Case& c : cases) {
    ServerOptions options;
    options.bind = pelmo_core::net::parse_socket_addr(c.bind).value();
    if (*c.tls_bind != '\0') options.tls_bind = pelmo_core::net::parse_socket_addr(c.tls_bind).value();
    options.require_accounts = c.require;
    EXPECT_EQ(accounts_required(options), c.required) << c.bind << " " << c.tls_bind << " " << c.require;
  }
}
