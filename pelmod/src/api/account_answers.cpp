/*
 * Builds the JSON answers about accounts, API tokens, device credentials and launches. The write
 * functions append to a Writer that the caller owns, and the answer functions supply the buffer
 * and wrap the result in a Response. Plain answers start with a small buffer that may grow.
 * Answers that carry a secret get theirs from secret_buffer, and each text they write must also be
 * in the list given to it, or the reserved room may not suffice.
 */
#include "api/account_answers.h"

#include <initializer_list>
#include <string_view>
#include <utility>

#include "auth/role.h"

namespace pelmod::api {
namespace {

using pelmo_core::json::Writer;

// The first capacity of an answer's buffer.
constexpr std::size_t kAnswerCapacity = 128;

// For answers without a secret only: a longer text makes this buffer grow, which leaves a copy of
// the old content in freed memory.
std::string answer_buffer() {
  std::string body;
  body.reserve(kAnswerCapacity);
  return body;
}

// The room for an answer's keys, numbers and punctuation beside its texts.
constexpr std::size_t kSecretAnswerFrame = 512;
// The longest escaped form of one byte of text ("\u001f").
constexpr std::size_t kEscapedByte = 6;

// The buffer of an answer that carries a secret, large enough from the start
// for `texts` at their longest escaped form: a buffer that grew would leave
// the secret behind in the one it outgrew.
std::string secret_buffer(std::initializer_list<std::string_view> texts) {
  // Texts of 40 and 20 bytes reserve 512 + 6 * 60 = 872 bytes, enough even if each byte needs
  // escaping.
  std::size_t room = kSecretAnswerFrame;
  for (std::string_view text : texts) room += kEscapedByte * text.size();
  std::string body;
  body.reserve(room);
  return body;
}

// Callers move the body in, and it is moved on from here, so the text keeps its one buffer. The
// status is 200 until a caller sets another.
Response secret_json(std::string body) {
  Response answer = Response::json(200, std::move(body));
  answer.secret = true;
  return answer;
}

// The view points into `text`, which must outlive it.
std::string_view or_empty(const std::optional<std::string>& text) { return text ? std::string_view(*text) : ""; }

// Calls `write` once for each item, in the given order, and each call must append exactly one
// value. An empty list gives an empty array.
template <class T, class Write>
Response array_answer(const std::vector<T>& items, Write write) {
  std::string body = answer_buffer();
  Writer w(body);
  w.begin_array();
  for (const T& item : items) write(w, item);
  w.end_array();
  return Response::json(200, std::move(body));
}

}  // namespace

// Writes one whole object, so it serves both as an answer of its own and as an array element. Of
// the password it tells only whether there is one.
void write_user(Writer& w, const pelmo_core::store::User& user) {
  w.begin_object();
  w.key("id").u64(user.id);
  w.key("username").string(user.username);
  w.key("role").string(user.role);
  w.key("has_password").boolean(user.has_password);
  w.key("disabled").boolean(user.disabled);
  w.key("created_at").i64(user.created_at);
  w.key("last_login_at").opt_i64(user.last_login_at);
  w.end_object();
}

// Shows the stored prefix, not the token; new_token_answer writes the token beside this object.
void write_api_token(Writer& w, const pelmo_core::store::ApiToken& token) {
  w.begin_object();
  w.key("id").i64(token.id);
  w.key("user_id").u64(token.user_id);
  w.key("username").string(token.username);
  w.key("name").string(token.name);
  w.key("prefix").string(token.prefix);
  w.key("created_at").i64(token.created_at);
  w.key("created_by").string(token.created_by);
  w.key("last_used_at").opt_i64(token.last_used_at);
  w.key("revoked_at").opt_i64(token.revoked_at);
  w.end_object();
}

// Describes the credential without its secret, so it can be used for lists.
void write_credential(Writer& w, const pelmo_core::store::DeviceCredential& credential) {
  w.begin_object();
  w.key("id").i64(credential.id);
  w.key("scope_kind").string(credential.scope_kind);
  w.key("scope_id").u64(credential.scope_id);
  w.key("kind").string(credential.kind);
  w.key("access").string(credential.access);
  w.key("username").string(credential.username);
  w.key("created_at").i64(credential.created_at);
  w.key("updated_at").i64(credential.updated_at);
  w.key("updated_by").string(credential.updated_by);
  w.end_object();
}

// Writes the key "user" along with its object, so the caller must have an object open and must not
// write the key itself.
void write_signed_in_user(Writer& w, const auth::Principal& principal) {
  w.key("user").begin_object();
  w.key("id").opt_u64(principal.user_id);
  w.key("username").string(principal.username);
  w.key("role").string(auth::role_name(principal.role));
  w.end_object();
}

// Like write_signed_in_user, adds a key and its value to an object the caller has open.
void write_configured_in(Writer& w) { w.key("configured_in").string("the command line of `pelmo run`"); }

Response user_answer(const pelmo_core::store::User& user, std::uint16_t status) {
  std::string body = answer_buffer();
  Writer w(body);
  write_user(w, user);
  return Response::json(status, std::move(body));
}

Response users_answer(const std::vector<pelmo_core::store::User>& users) { return array_answer(users, write_user); }

Response api_tokens_answer(const std::vector<pelmo_core::store::ApiToken>& tokens) {
  return array_answer(tokens, write_api_token);
}

Response credentials_answer(const std::vector<pelmo_core::store::DeviceCredential>& credentials) {
  return array_answer(credentials, write_credential);
}

Response new_token_answer(std::uint16_t status, std::string_view token, const pelmo_core::store::ApiToken& info) {
  // Names the token and the four texts that write_api_token writes; the ids and times fit in the
  // fixed part.
  std::string body = secret_buffer({token, info.username, info.name, info.prefix, info.created_by});
  Writer w(body);
  w.begin_object();
  w.key("token").string(token);
  w.key("info");
  write_api_token(w, info);
  w.end_object();
  Response answer = secret_json(std::move(body));
  // Replaces the 200 that secret_json set.
  answer.status = status;
  return answer;
}

Response revealed_credential_answer(std::int64_t id, std::string_view username, const pelmo_core::SecretText& secret) {
  std::string body = secret_buffer({username, secret.view()});
  Writer w(body);
  w.begin_object();
  w.key("id").i64(id);
  w.key("username").string(username);
  w.key("secret").string(secret.view());
  w.end_object();
  Response answer = secret_json(std::move(body));
  // Tells browsers and proxies not to keep the revealed secret.
  answer.with_header("cache-control", "no-store");
  return answer;
}

Response launch_kit_answer(const std::vector<Header>& extra, const LaunchGrant& grant) {
  // Made first and kept in a local, because its length counts towards the buffer and the list
  // below holds only a view of it.
  const std::string address = pelmo_core::net::to_string(grant.address);
  std::string body = secret_buffer({grant.name, address, grant.purpose, or_empty(grant.access), or_empty(grant.kind),
                                    or_empty(grant.username),
                                    grant.password ? std::string_view(grant.password->view()) : ""});
  Writer w(body);
  w.begin_object();
  w.key("device_id").u64(grant.device_id);
  w.key("name").string(grant.name);
  w.key("address").string(address);
  w.key("purpose").string(grant.purpose);
  w.key("access").opt_string(grant.access);
  w.key("kind").opt_string(grant.kind);
  w.key("username").opt_string(grant.username);
  if (grant.password) {
    w.key("password").string(grant.password->view());
  } else {
    // The key is written even without a password, so the object has the same keys for each grant.
    w.key("password").null();
  }
  w.end_object();
  Response answer = Response::empty(200);
  answer.secret = true;
  // This assignment replaces whatever headers the response had, so the content type has to be
  // added after it.
  answer.headers = extra;
  answer.headers.push_back({"content-type", "application/json"});
  answer.body = std::move(body);
  return answer;
}

}  // namespace pelmod::api
