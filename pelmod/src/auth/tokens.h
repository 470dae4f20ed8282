#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pelmod::auth {

// Bearer texts: "ps_" (session) or "pt_" (API token) and 64 lower-case
// hexadecimal digits of 32 random bytes, 67 characters. The store keeps only
// their digests. Fails only with "system random".
pelmo_core::Result<std::string> new_session_token();
pelmo_core::Result<std::string> new_api_token();

// The SHA-256 of the text's bytes exactly as presented, as 64 lower-case
// hexadecimal digits: the key under which tokens are stored and found.
std::string token_digest(std::string_view token);

// What lists show in place of a token: the first 9 characters of a text that
// begins with "pt_", else the first 6 (fewer when it is shorter), and "…".
std::string token_prefix(std::string_view token);

// True for 64 ASCII hexadecimal digits (either case), alone or after "ps_" or "pt_".
bool is_token_shaped(std::string_view presented);

}  // namespace pelmod::auth
