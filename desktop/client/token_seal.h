#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace pelmo_desktop {

// The saved token at rest: AES-256-GCM under a key file of this user's own
// (32 random bytes, 0600, made on the first seal), written as standard base64
// of version byte, nonce, ciphertext and tag. It stands in for the platform's
// per-user data protection.

// The key file beside desktop.json.
std::filesystem::path token_key_file(const std::filesystem::path& data_dir);

// `token` sealed as base64 text; creates the key file (and its folder) when
// none exists. Errors are the system's, so that they can be shown with their number.
std::expected<std::string, std::error_code> seal_token(const std::filesystem::path& key_file, std::string_view token);

// The token inside `stored`, or none when `stored` is not base64, was not
// sealed under this key (its tag does not authenticate), the key file cannot
// be read, or the opened bytes are not UTF-8. Creates nothing.
std::optional<std::string> unseal_token(const std::filesystem::path& key_file, std::string_view stored);

}  // namespace pelmo_desktop
