#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon_server.h"
#include "eventually.h"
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

// The "status" object of device `id` (GET /api/devices/{id}), or none while
// the answer is not 200 or the device has no status yet.
std::optional<nlohmann::json> status_of(DaemonServer& daemon, int id);

// The body of an error answer: {"error": message}.
std::string error_body(std::string_view message);

// Every message the receiver holds now, oldest first, without waiting.
std::vector<std::string> take_messages(pelmod::server::BroadcastReceiver& receiver);

}  // namespace pelmo_test
