/*
 * Trades a launch ticket for a launch kit in a single blocking POST. The three-argument
 * redeem_ticket supplies the usual time limit; the other builds the JSON body, sends it and sorts
 * the outcome by HTTP status. Status 0 counts as unreachable, 200 goes to read_launch_kit, and any
 * other status becomes a refusal, in the server's words when its body offers them.
 */
#include "tools/ticket_redemption.h"

#include <algorithm>
#include <chrono>
#include <cstddef>

#include <fmt/format.h>

#include "json/reader.h"
#include "json/writer.h"
#include "client/http_exchange.h"
#include "base/wipe.h"

namespace pelmo_desktop::tools {

namespace {

constexpr std::chrono::seconds kRedeemTimeLimit{10};
constexpr std::size_t kAnswerLimit = 10 * 1024 * 1024;

bool fits_in_header(std::string_view value) {
  // Control characters are refused, tab (0x09) and line feed (0x0a) included; bytes from 0x80 up
  // pass. The cast matters where char is signed: 0xC3 would be negative there and count as below
  // 0x20.
  return std::ranges::none_of(value, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// The client's one-line description of why the exchange ended early, empty when it did not.
std::string failure_text(const std::optional<HttpFailure>& failure) {
  if (!failure) return {};
  if (failure->kind == HttpFailure::Kind::TooLarge)
    return fmt::format("the answer is longer than {} bytes", kAnswerLimit);
  return failure->detail.empty() ? failure->summary : failure->detail;
}

// The server's own refusal text: a top-level "error" that is a string.
std::optional<std::string> refusal_text(std::string_view body) {
  auto value = pelmo_core::json::parse(body);
  if (!value) return std::nullopt;
  const auto* members = value->as_object();
  if (members == nullptr) return std::nullopt;
  // The first "error" member decides: when its value is not a string, the search stops and the
  // caller falls back to the sentence with the status.
  for (const auto& m : *members)
    if (m.key == "error") {
      if (const std::string* text = m.value.as_string()) return *text;
      return std::nullopt;
    }
  return std::nullopt;
}

}  // namespace

std::expected<LaunchKit, std::string> redeem_ticket(std::string origin, std::string ticket,
                                                    std::optional<std::string> bearer) {
  return redeem_ticket(std::move(origin), std::move(ticket), std::move(bearer), kRedeemTimeLimit);
}

std::expected<LaunchKit, std::string> redeem_ticket(std::string origin, std::string ticket,
                                                    std::optional<std::string> bearer,
                                                    std::chrono::milliseconds time_limit) {
  std::string body;
  pelmo_core::json::Writer(body).begin_object().key("ticket").string(ticket).end_object();
  const bool with_bearer = bearer && !bearer->empty();
  if (with_bearer && !fits_in_header(*bearer))
    return std::unexpected(
        std::string("Could not reach the server: the token holds a character that cannot be sent in a header"));
  HttpRequest request;
  request.method = HttpRequest::Method::Post;
  request.url = fmt::format("{}/api/launch/redeem", origin);
  if (with_bearer) request.bearer = *bearer;
  request.json_body = body;
  request.time_limit = time_limit;
  request.body_limit = kAnswerLimit;
  HttpOutcome outcome = http_exchange(request);
  // The body moves into the wiping holder before anything is examined, so each return below
  // releases it the same way.
  const pelmo_core::SecretText held(std::move(outcome.body));
  const std::string failure = failure_text(outcome.failure);
  if (outcome.status == 0) return std::unexpected(fmt::format("Could not reach the server: {}", failure));
  if (outcome.status == 200) {
    if (!failure.empty())
      return std::unexpected(fmt::format("The server's answer was not understood: {}", failure));
    auto kit = read_launch_kit(held.view());
    if (!kit) return std::unexpected(fmt::format("The server's answer was not understood: {}", kit.error()));
    return kit;
  }
  // A body that was cut short is not searched for a refusal text; the status alone is reported
  // then.
  if (failure.empty())
    if (auto text = refusal_text(held.view())) return std::unexpected(std::move(*text));
  return std::unexpected(fmt::format("The server refused the launch (HTTP {}).", outcome.status));
}

}  // namespace pelmo_desktop::tools
