#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "auth/principal.h"
#include "base/ip.h"
#include "json/writer.h"
#include "store/records.h"
#include "base/wipe.h"

// The answers of the account, token, credential and launch routes: each record
// streamed into the answer key by key, in its fixed order, every key written
// (an absent value as null). None of them ever holds a password hash, a token
// digest or a sealed secret.
namespace pelmod::api {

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

// Whole objects.
// {"id", "username", "role", "has_password", "disabled", "created_at", "last_login_at"}
void write_user(pelmo_core::json::Writer& w, const pelmo_core::store::User& user);
// {"id", "user_id", "username", "name", "prefix", "created_at", "created_by", "last_used_at", "revoked_at"}
void write_api_token(pelmo_core::json::Writer& w, const pelmo_core::store::ApiToken& token);
// {"id", "scope_kind", "scope_id", "kind", "access", "username", "created_at", "updated_at", "updated_by"}
void write_credential(pelmo_core::json::Writer& w, const pelmo_core::store::DeviceCredential& credential);

// Entries of an object the caller has opened.
// "user": {"id" (null without an account), "username", "role"} of the caller.
void write_signed_in_user(pelmo_core::json::Writer& w, const auth::Principal& principal);
// "configured_in": "the command line of `pelmo run`".
void write_configured_in(pelmo_core::json::Writer& w);

// 200 (201 from the creating route) with one account.
Response user_answer(const pelmo_core::store::User& user, std::uint16_t status = 200);
// 200 with a JSON array of the records, in the order given.
Response users_answer(const std::vector<pelmo_core::store::User>& users);
Response api_tokens_answer(const std::vector<pelmo_core::store::ApiToken>& tokens);
Response credentials_answer(const std::vector<pelmo_core::store::DeviceCredential>& credentials);

// The answers that carry a secret (a new token, a revealed secret, a launch
// password) are marked secret (Response::secret) and made in a buffer that
// never grows.

// `status` with {"token": the whole new token, "info": its record}. The token
// is shown here once and never again.
Response new_token_answer(std::uint16_t status, std::string_view token, const pelmo_core::store::ApiToken& info);

// 200 with {"id", "username", "secret"} and "cache-control: no-store".
Response revealed_credential_answer(std::int64_t id, std::string_view username, const pelmo_core::SecretText& secret);

// 200 with the grant's eight keys, `extra` headers first (the redeem route
// sends "cache-control: no-store"), then the JSON content type.
Response launch_kit_answer(const std::vector<Header>& extra, const LaunchGrant& grant);

}  // namespace pelmod::api
