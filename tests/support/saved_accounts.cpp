/*
 * Fills a running daemon through its HTTP API: JSON bodies go out with `call`, and the answer's
 * status decides whether the step worked. The checks are EXPECTs, so a refusal marks the test as
 * failed but does not stop it, and a helper that returns an id then gives 0. Maps and devices come
 * first, since placing them takes their ids.
 */
#include "saved_accounts.h"

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "accounts.h"

namespace pelmo_test {
namespace {

std::int64_t created_id(const HttpAnswer& answer, int status) {
  EXPECT_EQ(answer.status, status) << answer.body;
  // A refused answer is not parsed: a body without a numeric id would throw and end the test
  // before its later checks.
  if (answer.status != status) return 0;
  return nlohmann::json::parse(answer.body)["id"].get<std::int64_t>();
}

}  // namespace

std::uint32_t add_device(DaemonServer& daemon, std::string_view token, std::string_view name,
                         std::string_view address) {
  nlohmann::json body{{"name", name}, {"address", address}};
  // Ids are read as 64 bits and narrowed here, because the placing helpers take 32.
  return static_cast<std::uint32_t>(created_id(call(daemon, "POST", "/api/devices", token, body.dump()), 201));
}

std::uint32_t add_map(DaemonServer& daemon, std::string_view token, std::string_view name, int sort_order) {
  nlohmann::json body{{"name", name}, {"sort_order", sort_order}};
  return static_cast<std::uint32_t>(created_id(call(daemon, "POST", "/api/maps", token, body.dump()), 201));
}

void place_device(DaemonServer& daemon, std::string_view token, std::uint32_t map, std::uint32_t device) {
  // fmt prints doubled braces as single ones: device 7 gives
  // {"kind":"device","device_id":7,"x":0,"y":0}.
  auto answer = call(daemon, "POST", fmt::format("/api/maps/{}/items", map), token,
                     fmt::format(R"({{"kind":"device","device_id":{},"x":0,"y":0}})", device));
  EXPECT_EQ(answer.status, 201) << answer.body;
}

void place_submap(DaemonServer& daemon, std::string_view token, std::uint32_t map, std::uint32_t submap) {
  auto answer = call(daemon, "POST", fmt::format("/api/maps/{}/items", map), token,
                     fmt::format(R"({{"kind":"submap","submap_id":{},"x":0,"y":0}})", submap));
  EXPECT_EQ(answer.status, 201) << answer.body;
}

std::string credential_body(std::string_view scope_kind, std::uint32_t scope_id, std::string_view kind,
                            std::string_view access, std::string_view username, std::string_view secret) {
  // ordered_json keeps the keys as inserted, where plain json would sort them, so the text follows
  // this list with "secret" last.
  nlohmann::ordered_json body{{"scope_kind", scope_kind}, {"scope_id", scope_id}, {"kind", kind},
                              {"access", access},         {"username", username}};
  if (!secret.empty()) body["secret"] = secret;
  return body.dump();
}

std::int64_t save_account(DaemonServer& daemon, std::string_view token, std::string_view scope_kind,
                          std::uint32_t scope_id, std::string_view kind, std::string_view access,
                          std::string_view username, std::string_view secret) {
  // This PUT is expected to answer 200, unlike the POSTs above with their 201.
  return created_id(call(daemon, "PUT", "/api/admin/credentials", token,
                         credential_body(scope_kind, scope_id, kind, access, username, secret)),
                    200);
}

std::filesystem::path write_vault_key(const std::filesystem::path& path, char digit) {
  // The temporary stream closes at the end of this statement, so the key is written out before the
  // path is returned. A digit of 'a' gives 64 times "a" and a newline.
  std::ofstream(path) << std::string(64, digit) << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return path;
}

}  // namespace pelmo_test
