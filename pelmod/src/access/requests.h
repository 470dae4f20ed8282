#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "frame/extract.h"
#include "frame/http.h"
#include "json/bind.h"

// The bodies and queries of the sign-in, own-account, administration,
// credential and launch routes. The readers check only types: every text is
// taken as sent, and the rules on names, passwords, roles, kinds and tickets
// are the handlers'.
namespace pelmod::access {

struct LoginBody {
  std::string username;
  std::string password;
  std::string client;  // a free label of the client ("web", "desktop"); empty when absent
};

struct OwnPassword {
  std::string current;  // empty when absent
  std::string new_password;
};

struct NewToken {
  std::string name;                     // empty when absent
  std::optional<std::uint32_t> user_id;  // the owner, on the administrators' route
};

struct NewUser {
  std::string username;
  std::string role;
  std::optional<std::string> password;
};

// Each member given is a change.
struct UserChange {
  std::optional<std::string> role;
  std::optional<bool> disabled;
  std::optional<std::string> password;
};

struct CredInput {
  std::string scope_kind;
  std::uint32_t scope_id = 0;
  std::string kind;
  std::string access;
  std::string username;
  std::optional<std::string> secret;
};

struct LaunchRequest {
  std::uint32_t device_id = 0;
  std::string purpose;
};

struct Redeem {
  std::string ticket;
};

struct ScopeQuery {
  std::optional<std::uint32_t> device;
  std::optional<std::uint32_t> map;
};

// The body of both token routes.
api::Checked<NewToken> new_token_body(const api::Request& request);

// The query {device, map} of the credential lists and the launch options.
api::Checked<ScopeQuery> scope_query(const api::Request& request);

}  // namespace pelmod::access

template <>
struct pelmo_core::json::Record<pelmod::access::LoginBody> {
  using R = pelmod::access::LoginBody;
  static constexpr std::string_view name = "LoginBody";
  static constexpr auto fields = std::tuple{required("username", &R::username), required("password", &R::password),
                                            optional("client", &R::client)};
};

template <>
struct pelmo_core::json::Record<pelmod::access::OwnPassword> {
  using R = pelmod::access::OwnPassword;
  static constexpr std::string_view name = "OwnPassword";
  static constexpr auto fields = std::tuple{optional("current", &R::current), required("new", &R::new_password)};
};

template <>
struct pelmo_core::json::Record<pelmod::access::NewToken> {
  using R = pelmod::access::NewToken;
  static constexpr std::string_view name = "NewToken";
  static constexpr auto fields = std::tuple{optional("name", &R::name), optional("user_id", &R::user_id)};
};

template <>
struct pelmo_core::json::Record<pelmod::access::NewUser> {
  using R = pelmod::access::NewUser;
  static constexpr std::string_view name = "NewUser";
  static constexpr auto fields = std::tuple{required("username", &R::username), required("role", &R::role),
                                            optional("password", &R::password)};
};

template <>
struct pelmo_core::json::Record<pelmod::access::UserChange> {
  using R = pelmod::access::UserChange;
  static constexpr std::string_view name = "UserChange";
  static constexpr auto fields = std::tuple{optional("role", &R::role), optional("disabled", &R::disabled),
                                            optional("password", &R::password)};
};

template <>
struct pelmo_core::json::Record<pelmod::access::CredInput> {
  using R = pelmod::access::CredInput;
  static constexpr std::string_view name = "CredInput";
  static constexpr auto fields =
      std::tuple{required("scope_kind", &R::scope_kind), required("scope_id", &R::scope_id),
                 required("kind", &R::kind),             required("access", &R::access),
                 required("username", &R::username),     optional("secret", &R::secret)};
};

template <>
struct pelmo_core::json::Record<pelmod::access::LaunchRequest> {
  using R = pelmod::access::LaunchRequest;
  static constexpr std::string_view name = "LaunchRequest";
  static constexpr auto fields = std::tuple{required("device_id", &R::device_id), required("purpose", &R::purpose)};
};

template <>
struct pelmo_core::json::Record<pelmod::access::Redeem> {
  using R = pelmod::access::Redeem;
  static constexpr std::string_view name = "Redeem";
  static constexpr auto fields = std::tuple{required("ticket", &R::ticket)};
};
