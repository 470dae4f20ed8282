/*
 * Turns short test calls into requests to a running daemon and its JSON answers into values a test
 * can compare. api_call passes through api_send, which makes the one exchange with fetch, and
 * status_of builds on api_call. The other helpers work on JSON or a broadcast receiver and open no
 * connection.
 */
#include "api_calls.h"

#include <gtest/gtest.h>

namespace pelmo_test {

HttpAnswer api_call(DaemonServer& daemon, std::string method, std::string target, std::string body,
                    HeaderList headers) {
  // An empty string becomes an absent body here, so api_send adds no content type for it.
  return api_send(daemon, std::move(method), std::move(target),
                  body.empty() ? std::nullopt : std::optional(std::move(body)), std::move(headers));
}

HttpAnswer api_send(DaemonServer& daemon, std::string method, std::string target,
                    const std::optional<std::string>& body, HeaderList headers) {
  HttpRequest request;
  request.method = std::move(method);
  request.target = std::move(target);
  bool typed = false;
  for (const auto& [name, value] : headers) typed = typed || name == "Content-Type" || name == "content-type";
  if (body && !typed) headers.emplace_back("Content-Type", "application/json");
  request.headers = std::move(headers);
  request.body = body.value_or("");
  auto answer = fetch(daemon.http(), request);
  EXPECT_TRUE(answer) << request.method << " " << request.target;
  return answer.value_or(HttpAnswer{});
}

std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

std::optional<nlohmann::json> status_of(DaemonServer& daemon, int id) {
  HttpAnswer a = api_call(daemon, "GET", "/api/devices/" + std::to_string(id));
  if (a.status != 200) return std::nullopt;
  // Indexing a mutable JSON object with a missing key gives null, so an answer without "status"
  // reads like one whose status is null.
  auto status = nlohmann::json::parse(a.body)["status"];
  if (status.is_null()) return std::nullopt;
  return status;
}

std::string error_body(std::string_view message) { return nlohmann::json{{"error", message}}.dump(); }

std::vector<std::string> take_messages(pelmod::server::BroadcastReceiver& receiver) {
  using Status = pelmod::server::BroadcastReceiver::Status;
  std::vector<std::string> texts;
  while (true) {
    auto got = receiver.try_recv();
    // A lag report does not end the loop, so the messages after the gap are still taken.
    if (got.status == Status::Message) {
      texts.push_back(*got.text);
    } else if (got.status != Status::Lagged) {
      return texts;
    }
  }
}

}  // namespace pelmo_test
