/*
 * Parses the address as https, then asks the TLS client for the certificate at its host and port;
 * a failure of either step is answered as the error.
 */
#include "client/fetch_cert.h"

#include <fmt/format.h>

#include "tls/address.h"
#include "tls/client.h"

namespace pelmo_desktop {

boost::asio::awaitable<TextOutcome> fetch_cert(std::string api) {
  auto target = pelmod::tls::parse_https_address(api);
  if (!target) co_return pelmo_core::fail(fmt::format("{} is not an https:// address", api));
  auto fetched = co_await pelmod::tls::fetch_certificate(target->host, target->port);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  co_return std::move(*fetched);
}

}  // namespace pelmo_desktop
