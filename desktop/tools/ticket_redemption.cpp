#include "tools/ticket_redemption.h"

#include <chrono>
#include <cstddef>

#include <fmt/format.h>

#include "json/reader.h"
#include "json/writer.h"
#include "tools/json_post.h"
#include "base/wipe.h"

namespace pelmo_desktop::tools {

namespace {

constexpr std::chrono::seconds kRedeemTimeLimit{10};
constexpr std::size_t kAnswerLimit = 10 * 1024 * 1024;

// The server's own refusal text: a top-level "error" that is a string.
std::optional<std::string> refusal_text(std::string_view body) {
  auto value = pelmo_core::json::parse(body);
  if (!value) return std::nullopt;
  const auto* members = value->as_object();
  if (members == nullptr) return std::nullopt;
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
  PostOutcome answer = post_json(fmt::format("{}/api/launch/redeem", origin), bearer, body, time_limit,
                                 kAnswerLimit);
  const pelmo_core::SecretText held(std::move(answer.body));
  if (answer.status == 0) return std::unexpected(fmt::format("Could not reach the server: {}", answer.failure));
  if (answer.status == 200) {
    if (!answer.failure.empty())
      return std::unexpected(fmt::format("The server's answer was not understood: {}", answer.failure));
    auto kit = read_launch_kit(held.view());
    if (!kit) return std::unexpected(fmt::format("The server's answer was not understood: {}", kit.error()));
    return kit;
  }
  if (answer.failure.empty())
    if (auto text = refusal_text(held.view())) return std::unexpected(std::move(*text));
  return std::unexpected(fmt::format("The server refused the launch (HTTP {}).", answer.status));
}

}  // namespace pelmo_desktop::tools
