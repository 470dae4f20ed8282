/*
 * Turns accounts, tokens, saved credentials and launch grants into JSON responses. Each answer
 * function makes a buffer, lets a Writer append the record to it and moves the finished text into
 * an api::Response. Plain records start in a small buffer that may grow, while answers with a
 * secret measure their texts first and are marked secret. The Record specializations in the middle
 * fix the keys and their order for the three types described here, and have to be declared before
 * the functions that write them.
 */
#include "access/account_answers.h"

#include <initializer_list>
#include <string_view>
#include <utility>

#include "json/bind.h"
#include "json/ip_json.h"
#include "store/records_json.h"

namespace pelmod::access {
namespace {

// The first capacity of an answer's buffer.
constexpr std::size_t kAnswerCapacity = 128;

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
  // Two texts of 10 and 20 bytes get 512 + 6 * 10 + 6 * 20 = 692 bytes. The sizes are bytes, not
  // characters, so a two-byte letter reserves twelve.
  std::size_t room = kSecretAnswerFrame;
  for (std::string_view text : texts) room += kEscapedByte * text.size();
  std::string body;
  body.reserve(room);
  return body;
}

// The body comes by value so that callers move it in; a copy would leave a second buffer holding
// the secret. The status stays 200 unless the caller changes it.
api::Response secret_json(std::string body) {
  api::Response answer = api::Response::json(200, std::move(body));
  answer.secret = true;
  return answer;
}

// The view points into the optional's own string, which must outlive it. An absent text adds no
// room.
std::string_view or_empty(const std::optional<std::string>& text) { return text ? std::string_view(*text) : ""; }

template <class T>
api::Response array_answer(const std::vector<T>& items) {
  std::string body = answer_buffer();
  Writer w(body);
  pelmo_core::json::write(w, items);
  return api::Response::json(200, std::move(body));
}

// The secret answers' records, pointing into what the route holds.
struct NewTokenAnswer {
  std::string_view token;
  // Borrowed for the length of one write, so the record is not copied.
  const pelmo_core::store::ApiToken* info = nullptr;
};

struct RevealedCredential {
  std::int64_t id = 0;
  std::string_view username;
  const pelmo_core::SecretText* secret = nullptr;
};

}  // namespace
}  // namespace pelmod::access

namespace pelmo_core::json {

template <>
struct Record<pelmod::access::NewTokenAnswer> {
  using R = pelmod::access::NewTokenAnswer;
  static constexpr std::string_view name = "NewToken";
  static constexpr auto fields = std::tuple{required("token", &R::token), required("info", &R::info)};
};

template <>
struct Record<pelmod::access::RevealedCredential> {
  using R = pelmod::access::RevealedCredential;
  static constexpr std::string_view name = "RevealedCredential";
  static constexpr auto fields =
      std::tuple{required("id", &R::id), required("username", &R::username), required("secret", &R::secret)};
};

template <>
struct Record<pelmod::access::LaunchGrant> {
  using R = pelmod::access::LaunchGrant;
  static constexpr std::string_view name = "LaunchGrant";
  static constexpr auto fields = std::tuple{
      required("device_id", &R::device_id), required("name", &R::name),
      required("address", &R::address),     required("purpose", &R::purpose),
      required("access", &R::access),       required("kind", &R::kind),
      required("username", &R::username),   required("password", &R::password)};
};

}  // namespace pelmo_core::json

namespace pelmod::access {

api::Response user_answer(const pelmo_core::store::User& user, std::uint16_t status) {
  std::string body = answer_buffer();
  Writer w(body);
  pelmo_core::json::write(w, user);
  return api::Response::json(status, std::move(body));
}

api::Response users_answer(const std::vector<pelmo_core::store::User>& users) { return array_answer(users); }

api::Response api_tokens_answer(const std::vector<pelmo_core::store::ApiToken>& tokens) { return array_answer(tokens); }

api::Response credentials_answer(const std::vector<pelmo_core::store::DeviceCredential>& credentials) {
  return array_answer(credentials);
}

api::Response new_token_answer(std::uint16_t status, std::string_view token, const pelmo_core::store::ApiToken& info) {
  // The record's texts are counted beside the token because they share its buffer. A text added to
  // the written record needs a place in this list too, or the buffer may grow after all.
  std::string body = secret_buffer({token, info.username, info.name, info.prefix, info.created_by});
  Writer w(body);
  pelmo_core::json::write(w, NewTokenAnswer{token, &info});
  api::Response answer = secret_json(std::move(body));
  answer.status = status;
  return answer;
}

api::Response revealed_credential_answer(std::int64_t id, std::string_view username, const pelmo_core::SecretText& secret) {
  // The id is a number and falls under the fixed frame; only these two texts vary in length.
  std::string body = secret_buffer({username, secret.view()});
  Writer w(body);
  pelmo_core::json::write(w, RevealedCredential{id, username, &secret});
  api::Response answer = secret_json(std::move(body));
  answer.with_header("cache-control", "no-store");
  return answer;
}

api::Response launch_kit_answer(const std::vector<api::Header>& extra, const LaunchGrant& grant) {
  // Rendered here only to measure it; the record writes grant.address itself.
  const std::string address = pelmo_core::net::to_string(grant.address);
  std::string body = secret_buffer({grant.name, address, grant.purpose, or_empty(grant.access), or_empty(grant.kind),
                                    or_empty(grant.username),
                                    grant.password ? std::string_view(grant.password->view()) : ""});
  Writer w(body);
  pelmo_core::json::write(w, grant);
  api::Response answer = api::Response::empty(200);
  answer.secret = true;
  // The assignment replaces the whole header list, so the content type has to be added after it.
  answer.headers = extra;
  answer.headers.push_back({"content-type", "application/json"});
  answer.body = std::move(body);
  return answer;
}

}  // namespace pelmod::access
