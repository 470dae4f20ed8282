#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "tools/launch_kit.h"

namespace pelmo_desktop::tools {

// Exchanges a launch ticket for its launch at the server that served the page:
// POST "{origin}/api/launch/redeem" {"ticket": ...} over plain HTTP (an HTTPS
// server through the local tunnel, whose origin the page has), with the page's
// bearer when it has one, 10 seconds for the whole exchange. Only a 200 answer
// is read as a kit; the ticket is spent from then on. Failures are the user's
// sentences: "Could not reach the server: {}", "The server's answer was not
// understood: {}", the server's own "error" text, or "The server refused the
// launch (HTTP {})." Blocking; every buffer that held the answer is wiped.
std::expected<LaunchKit, std::string> redeem_ticket(std::string origin, std::string ticket,
                                                    std::optional<std::string> bearer);

// The same within another time limit than 10 seconds (for tests of a server that stalls).
std::expected<LaunchKit, std::string> redeem_ticket(std::string origin, std::string ticket,
                                                    std::optional<std::string> bearer,
                                                    std::chrono::milliseconds time_limit);

}  // namespace pelmo_desktop::tools
