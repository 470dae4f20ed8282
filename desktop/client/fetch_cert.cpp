#include "client/fetch_cert.h"

#include <fmt/format.h>

#include "tls/address.h"
#include "tls/client.h"

namespace pelmo_desktop {

boost::asio::awaitable<std::expected<std::string, std::string>> fetch_cert(std::string api) {
  auto target = pelmod::tls::parse_https_address(api);
  if (!target) co_return std::unexpected(fmt::format("{} is not an https:// address", api));
  auto fetched = co_await pelmod::tls::fetch_certificate(target->host, target->port);
  if (!fetched) co_return std::unexpected(fetched.error().to_string());
  co_return std::move(*fetched);
}

}  // namespace pelmo_desktop
