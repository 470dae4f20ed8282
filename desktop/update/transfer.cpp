#include "update/transfer.h"

#include <fmt/format.h>

namespace pelmo_desktop::update {

std::expected<std::vector<std::uint8_t>, std::string> https_get(const std::string& url,
                                                                const TransferOptions& options) {
  HttpRequest request;
  request.scheme = HttpRequest::Scheme::Https;
  request.url = url;
  request.time_limit = options.timeout;
  request.body_limit = options.limit;
  request.follow_redirects = true;
  request.error_status_fails = true;
  request.user_agent = options.user_agent;
  request.ca_file = options.ca_file;
  request.on_chunk = options.on_chunk;
  HttpOutcome answer = http_exchange(request);
  if (answer.failure) {
    switch (answer.failure->kind) {
      case HttpFailure::Kind::Setup:
        return std::unexpected(std::string("the update request could not be set up"));
      case HttpFailure::Kind::TooLarge:
        return std::unexpected(fmt::format("the update server sent more than {} bytes", options.limit));
      case HttpFailure::Kind::ErrorStatus:
        return std::unexpected(fmt::format("the update server answered HTTP {}", answer.status));
      default:
        return std::unexpected(std::move(answer.failure->summary));
    }
  }
  if (answer.status != 200) return std::unexpected(fmt::format("the update server answered HTTP {}", answer.status));
  return std::vector<std::uint8_t>(answer.body.begin(), answer.body.end());
}

}  // namespace pelmo_desktop::update
