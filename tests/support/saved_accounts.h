#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "daemon_server.h"

// Devices, maps and saved device accounts made through a daemon's API with the
// bearer `token` (none when empty); a refused request fails the test.
namespace pelmo_test {

std::uint32_t add_device(DaemonServer& daemon, std::string_view token, std::string_view name,
                         std::string_view address);
// A map with `sort_order`: below 1000 a region, never entered as a group.
std::uint32_t add_map(DaemonServer& daemon, std::string_view token, std::string_view name, int sort_order = 0);
// A device item for `device`, or a group door to `submap`, on `map`.
void place_device(DaemonServer& daemon, std::string_view token, std::uint32_t map, std::uint32_t device);
void place_submap(DaemonServer& daemon, std::string_view token, std::uint32_t map, std::uint32_t submap);

// The body of PUT /api/admin/credentials; no "secret" key when `secret` is empty.
std::string credential_body(std::string_view scope_kind, std::uint32_t scope_id, std::string_view kind,
                            std::string_view access, std::string_view username, std::string_view secret = {});
// Saves the account; its id.
std::int64_t save_account(DaemonServer& daemon, std::string_view token, std::string_view scope_kind,
                          std::uint32_t scope_id, std::string_view kind, std::string_view access,
                          std::string_view username, std::string_view secret);

// A vault key file of 64 hexadecimal digits that repeat `digit`.
std::filesystem::path write_vault_key(const std::filesystem::path& path, char digit);

}  // namespace pelmo_test
