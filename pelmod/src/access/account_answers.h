#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "frame/http.h"
#include "auth/principal.h"
#include "base/ip.h"
#include "auth/role.h"
#include "json/bind.h"
#include "json/writer.h"
#include "store/records.h"
#include "base/wipe.h"

// The answers of the account, token, credential and launch routes: each record
// written from its table (store/records_json.h), in its fixed order, every key
// written (an absent value as null). None of them ever holds a password hash, a token
// digest or a sealed secret.
namespace pelmod::access {

// What a redeemed launch ticket hands the desktop: the device and, when the
// launch choice selected one, the saved account with its opened password.
struct LaunchGrant {
  std::uint32_t device_id = 0;
  std::string name;
  pelmo_core::net::IpAddr address;
  std::string purpose;
  std::optional<std::string> access;
  std::optional<std::string> kind;
  std::optional<std::string> username;
  std::optional<pelmo_core::SecretText> password;
};

using pelmo_core::json::Writer;

// Where the server's settings are made, as the answers tell it.
inline constexpr std::string_view kConfiguredIn = "the command line of `pelmo run`";

// 200 (201 from the creating route) with one account.
api::Response user_answer(const pelmo_core::store::User& user, std::uint16_t status = 200);
// 200 with a JSON array of the records, in the order given.
api::Response users_answer(const std::vector<pelmo_core::store::User>& users);
api::Response api_tokens_answer(const std::vector<pelmo_core::store::ApiToken>& tokens);
api::Response credentials_answer(const std::vector<pelmo_core::store::DeviceCredential>& credentials);

// The answers that carry a secret (a new token, a revealed secret, a launch
// password) are marked secret (api::Response::secret) and made in a buffer that
// never grows.

// `status` with {"token": the whole new token, "info": its record}. The token
// is shown here once and never again.
api::Response new_token_answer(std::uint16_t status, std::string_view token, const pelmo_core::store::ApiToken& info);

// 200 with {"id", "username", "secret"} and "cache-control: no-store".
api::Response revealed_credential_answer(std::int64_t id, std::string_view username, const pelmo_core::SecretText& secret);

// 200 with the grant's eight keys, `extra` headers first (the redeem route
// sends "cache-control: no-store"), then the JSON content type.
api::Response launch_kit_answer(const std::vector<api::Header>& extra, const LaunchGrant& grant);

}  // namespace pelmod::access

namespace pelmo_core::json {

// The SecretText's text, written into a buffer made large enough beforehand.
template <>
struct Encoder<SecretText> {
  static void write(Writer& w, const SecretText& secret) { w.string(secret.view()); }
};

// The caller as the answers name it: {"id" (null without an account), "username", "role"}.
template <>
struct Record<pelmod::auth::Principal> {
  using R = pelmod::auth::Principal;
  static constexpr std::string_view name = "SignedInUser";
  static constexpr auto fields =
      std::tuple{required("id", &R::user_id), required("username", &R::username),
                 computed("role", [](const R& p) { return pelmod::auth::role_name(p.role); })};
};

}  // namespace pelmo_core::json
