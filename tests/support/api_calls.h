#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon_server.h"
#include "http_client.h"

// Short forms for black-box API tests against a DaemonServer.
namespace pelmo_test {

// One request on a connection of its own; a body goes with the JSON content
// type unless `headers` names one. A failed exchange fails the test and gives
// status 0. api_call sends no body when `body` is empty; api_send sends an
// empty one when it is given.
HttpAnswer api_call(DaemonServer& daemon, std::string method, std::string target, std::string body = {},
                    HeaderList headers = {});
HttpAnswer api_send(DaemonServer& daemon, std::string method, std::string target,
                    const std::optional<std::string>& body, HeaderList headers);

// The keys of a JSON object in the order they were written.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object);

// Polls `done` every 50 ms for up to 20 s; its last answer.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::milliseconds(20000));

// Every message the receiver holds now, oldest first, without waiting.
std::vector<std::string> take_messages(pelmod::server::BroadcastReceiver& receiver);

}  // namespace pelmo_test
