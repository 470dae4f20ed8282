// API tokens against the real daemon: made, shown once, listed by prefix,
// revoked and refused afterwards, for the caller's own account and by
// administrators, with accounts and without.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "access/api_tokens.h"

#include "accounts.h"
#include "daemon_server.h"

namespace {

using nlohmann::json;
using pelmo_test::audit_rows;
using pelmo_test::call;

constexpr std::string_view kTokensPassword = "correct horse battery";

// ann is an administrator and vic a viewer; admin_ and viewer_ hold the session tokens of their
// sign-ins, not names. Requests made with them test what each role may do, and the ids tell whose
// token came back.
class Tokens : public ::testing::Test {
 protected:
  Tokens() : daemon_({.accounts = true}) {
    ann_ = pelmo_test::add_account(daemon_, "ann", "admin", std::string(kTokensPassword));
    vic_ = pelmo_test::add_account(daemon_, "vic", "viewer", std::string(kTokensPassword));
    admin_ = pelmo_test::sign_in(daemon_, "ann", kTokensPassword);
    viewer_ = pelmo_test::sign_in(daemon_, "vic", kTokensPassword);
  }

  // Makes a token and expects 201. On failure it reports the body and returns a null json, so an
  // error text is not mistaken for a token. Callers that ignore the result still use it as a check
  // that the creation succeeded.
  json made(std::string_view path, std::string_view caller, std::string_view body) {
    auto a = call(daemon_, "POST", path, caller, body);
    EXPECT_EQ(a.status, 201) << a.body;
    return a.status == 201 ? json::parse(a.body) : json{};
  }

  pelmo_test::DaemonServer daemon_;
  std::uint32_t ann_ = 0;
  std::uint32_t vic_ = 0;
  std::string admin_;
  std::string viewer_;
};

// A name made to read as the end of the quotes and another, admin token's
// prefix stays inside its quotes on record.
TEST_F(Tokens, ATokenNameCannotForgeTheAuditDetail) {
  auto answer = call(daemon_, "POST", "/api/me/tokens", viewer_, R"({"name":"x\" (pt_000000…, role admin"})");
  ASSERT_EQ(answer.status, 201);
  auto info = json::parse(answer.body)["info"];
  EXPECT_EQ(info["name"], "x\" (pt_000000…, role admin");
  // The answer gives the name back as it was sent, but the record puts a backslash before the
  // quote inside it. The forged prefix and role therefore stay within the name, and the true ones
  // follow the closing quote.
  EXPECT_EQ(audit_rows(daemon_, "token.created").back().detail,
            fmt::format(R"(token #{} "x\" (pt_000000…, role admin" ({}, role viewer))", info["id"].get<std::int64_t>(),
                        info["prefix"].get<std::string>()));
}

TEST_F(Tokens, ATokenIsShownOnceAndWorksUntilRevoked) {
  // The body also asks for account 1, while vic was added second. This route has to pass over
  // that.
  auto answer = call(daemon_, "POST", "/api/me/tokens", viewer_, R"({"name":"wall display","user_id":1})");
  ASSERT_EQ(answer.status, 201);
  EXPECT_TRUE(answer.body.starts_with(R"({"token":"pt_)"));
  auto body = json::parse(answer.body);
  const std::string token = body["token"];
  // Three characters of prefix and 64 more. An assertion that stops the test, because the prefix
  // is cut from this string below.
  ASSERT_EQ(token.size(), 67u);
  const json& info = body["info"];
  // Always the caller's own, whatever user_id says.
  EXPECT_EQ(info["user_id"], vic_);
  EXPECT_EQ(info["username"], "vic");
  EXPECT_EQ(info["name"], "wall display");
  // What remains visible later: the first nine characters, "pt_" and six more, then an ellipsis.
  EXPECT_EQ(info["prefix"], token.substr(0, 9) + "…");
  EXPECT_EQ(info["created_by"], "vic");
  EXPECT_TRUE(info["last_used_at"].is_null());
  EXPECT_TRUE(info["revoked_at"].is_null());
  EXPECT_NE(answer.body.find(R"(","info":{"id":)"), std::string::npos);

  // The new token now serves as the caller's credential. It acts for vic just as a session does,
  // and "via" tells the two apart.
  auto me = json::parse(call(daemon_, "GET", "/api/auth/me", token).body);
  EXPECT_EQ(me["via"], "token");
  EXPECT_EQ(me["user"]["username"], "vic");

  auto listed = call(daemon_, "GET", "/api/me/tokens", viewer_);
  ASSERT_EQ(listed.status, 200);
  // The list must not hold the full token anywhere in its text, so the raw body is searched and
  // not just one field.
  EXPECT_EQ(listed.body.find(token), std::string::npos);
  auto list = json::parse(listed.body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["prefix"], info["prefix"]);
  EXPECT_TRUE(listed.body.starts_with(R"([{"id":)"));
  EXPECT_NE(listed.body.find(R"(,"user_id":)"), std::string::npos);

  const auto id = info["id"].get<std::int64_t>();
  auto created = audit_rows(daemon_, "token.created");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].target, "user vic");
  EXPECT_EQ(created[0].detail, fmt::format("token #{} \"wall display\" ({}, role viewer)", id,
                                           info["prefix"].get<std::string>()));

  // A caller may revoke the very token it uses; the next request with it is refused.
  EXPECT_EQ(call(daemon_, "DELETE", fmt::format("/api/me/tokens/{}", id), token).status, 204);
  // The revocation takes effect at once, with no grace for the caller that asked for it.
  EXPECT_EQ(call(daemon_, "GET", "/api/auth/me", token).status, 401);
  // Kept to compare with the time after the second revocation, which must leave it as it is.
  const auto revoked_at = pelmo_test::query_integer(daemon_, fmt::format("SELECT revoked_at FROM api_tokens WHERE id = {}", id));
  EXPECT_TRUE(revoked_at);
  auto revoked = audit_rows(daemon_, "token.revoked");
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_EQ(revoked[0].target, "user vic");
  // The id stands here twice for two reasons: first as the token that was revoked, then as the
  // token the caller used to do it.
  EXPECT_EQ(revoked[0].detail, fmt::format("token #{} \"wall display\" ({}) (API token #{})", id,
                                           info["prefix"].get<std::string>(), id));

  // Again: nothing changes and nothing more is recorded.
  EXPECT_EQ(call(daemon_, "DELETE", fmt::format("/api/me/tokens/{}", id), viewer_).status, 204);
  EXPECT_EQ(audit_rows(daemon_, "token.revoked").size(), 1u);
  EXPECT_EQ(pelmo_test::query_integer(daemon_, fmt::format("SELECT revoked_at FROM api_tokens WHERE id = {}", id)),
            revoked_at);
  // A revoked token stays in its owner's list, marked with the time it ended.
  EXPECT_FALSE(json::parse(call(daemon_, "GET", "/api/me/tokens", viewer_).body)[0]["revoked_at"].is_null());
}

TEST_F(Tokens, NamesAreCleanedAndEmptyOnesBecomeToken) {
  struct Case {
    std::string body;
    std::string name;
  };
  // The cut to 64 characters comes before the trimming: two blanks and 64 b are cut to two blanks
  // and 62 b, and then lose the blanks. Control characters are removed rather than replaced, so
  // "line\nbreak" closes up. Whatever ends up empty, or was left out, becomes "token".
  const Case cases[] = {
      {json{{"name", std::string(70, 'a')}}.dump(), std::string(64, 'a')},
      {json{{"name", "  " + std::string(64, 'b')}}.dump(), std::string(62, 'b')},
      {R"({"name":"   "})", "token"},
      {R"({"name":"\u0001\u0002"})", "token"},
      {R"({"name":""})", "token"},
      {R"({})", "token"},
      {R"({"user_id":null})", "token"},
      {R"({"name":"line\nbreak"})", "linebreak"},
  };
  for (const auto& c : cases) {
    auto body = made("/api/me/tokens", admin_, c.body);
    EXPECT_EQ(body["info"]["name"], c.name) << c.body;
  }
  // An absent name gets the default, but an explicit null is a wrong type. For user_id, as the
  // cases above show, null is accepted.
  auto refused = call(daemon_, "POST", "/api/me/tokens", admin_, R"({"name":null})");
  EXPECT_EQ(refused.status, 422);
}

TEST_F(Tokens, OthersTokensAreNotTheCallersToRevoke) {
  auto theirs = made("/api/me/tokens", admin_, R"({"name":"ann's"})");
  const auto id = theirs["info"]["id"].get<std::int64_t>();
  // The answer for somebody else's token has the same wording as the one for an id that does not
  // exist, so a caller does not learn which ids are in use.
  auto a = call(daemon_, "DELETE", fmt::format("/api/me/tokens/{}", id), viewer_);
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, fmt::format(R"({{"error":"You have no token {}."}})", id));
  EXPECT_EQ(call(daemon_, "DELETE", "/api/me/tokens/999", viewer_).body, R"({"error":"You have no token 999."})");
  // The largest unsigned 64-bit number: a well-formed id, but beyond what SQLite's signed integers
  // can hold. It must end as "not found" and not as an error.
  EXPECT_EQ(call(daemon_, "DELETE", "/api/me/tokens/18446744073709551615", viewer_).status, 404);
  // The refused attempt left ann's token working.
  EXPECT_EQ(call(daemon_, "GET", "/api/auth/me", theirs["token"].get<std::string>()).status, 200);

  EXPECT_EQ(call(daemon_, "GET", "/api/admin/tokens", viewer_).status, 403);
  EXPECT_EQ(call(daemon_, "DELETE", fmt::format("/api/admin/tokens/{}", id), viewer_).status, 403);
  // Sent by the administrator, because a viewer would get 403 whatever the id. Text that is no
  // whole, non-negative number gets 400, unlike a proper id without a token, which gets 404.
  for (std::string_view bad : {"abc", "-1", "1.5"}) {
    EXPECT_EQ(call(daemon_, "DELETE", fmt::format("/api/admin/tokens/{}", bad), admin_).status, 400) << bad;
  }
}

TEST_F(Tokens, AdministratorsMakeAndRevokeAnyAccountsTokens) {
  auto made_for_vic = made("/api/admin/tokens", admin_, fmt::format(R"({{"name":"for vic","user_id":{}}})", vic_));
  EXPECT_EQ(made_for_vic["info"]["username"], "vic");
  EXPECT_EQ(made_for_vic["info"]["created_by"], "ann");
  // The record names the owner's role, not the caller's.
  EXPECT_TRUE(audit_rows(daemon_, "token.created").back().detail.ends_with(", role viewer)"));
  // Without a user_id the administrators' route falls back to the caller's own account.
  auto own = made("/api/admin/tokens", admin_, R"({"name":"mine"})");
  EXPECT_EQ(own["info"]["user_id"], ann_);

  daemon_.state().store->lock().value()->prepare("UPDATE users SET disabled = 1 WHERE username = 'vic'")->execute();
  // Being disabled does not keep an account from being given a token here; the 201 that made()
  // expects is the check. An unknown account gets 404.
  made("/api/admin/tokens", admin_, fmt::format(R"({{"user_id":{}}})", vic_));
  auto missing = call(daemon_, "POST", "/api/admin/tokens", admin_, R"({"user_id":999})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"no user 999"})");

  const auto vic_token = made_for_vic["info"]["id"].get<std::int64_t>();
  EXPECT_EQ(call(daemon_, "DELETE", fmt::format("/api/admin/tokens/{}", vic_token), admin_).status, 204);
  EXPECT_EQ(call(daemon_, "DELETE", "/api/admin/tokens/999", admin_).body, R"({"error":"no token 999"})");

  // Active tokens first, each group newest first (made within one second, so spread them out).
  daemon_.state().store->lock().value()->prepare("UPDATE api_tokens SET created_at = 1000 + id")->execute();
  auto all = json::parse(call(daemon_, "GET", "/api/admin/tokens", admin_).body);
  // Two for vic and one for ann; the request for account 999 added nothing.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_TRUE(all[0]["revoked_at"].is_null());
  EXPECT_TRUE(all[1]["revoked_at"].is_null());
  EXPECT_GT(all[0]["id"].get<std::int64_t>(), all[1]["id"].get<std::int64_t>());
  EXPECT_EQ(all[2]["id"], vic_token);
}

// The caller is then the local engine, which has no account of its own. Accounts can still exist
// in the store, and tokens for them can be made only through the administrators' routes.
TEST(TokensWithoutAccounts, OnlyTheAdministratorsRoutesMakeTokens) {
  pelmo_test::DaemonServer daemon;
  const std::uint32_t ann = pelmo_test::add_account(daemon, "ann", "admin");
  EXPECT_EQ(call(daemon, "GET", "/api/me/tokens").body, "[]");
  auto own = call(daemon, "POST", "/api/me/tokens", {}, R"({"name":"x"})");
  EXPECT_EQ(own.status, 400);
  EXPECT_EQ(own.body, R"({"error":"This engine has no accounts, so it has no tokens."})");
  // A name of the wrong type is refused as a bad body before the missing accounts are noticed, so
  // this is 422 and not 400.
  EXPECT_EQ(call(daemon, "POST", "/api/me/tokens", {}, R"({"name":5})").status, 422);

  // With accounts on, a missing user_id means the caller; here there is no such account to fall
  // back to, so the owner has to be named.
  auto nameless = call(daemon, "POST", "/api/admin/tokens", {}, R"({"name":"x"})");
  EXPECT_EQ(nameless.status, 400);
  EXPECT_EQ(nameless.body, R"({"error":"Name the account the token is for (user_id)."})");
  auto made = call(daemon, "POST", "/api/admin/tokens", {}, fmt::format(R"({{"name":"x","user_id":{}}})", ann));
  ASSERT_EQ(made.status, 201);
  auto info = json::parse(made.body)["info"];
  EXPECT_EQ(info["created_by"], "local");
  EXPECT_EQ(audit_rows(daemon, "token.created").back().actor, "local");
  EXPECT_TRUE(audit_rows(daemon, "token.created").back().detail.ends_with(" (local engine)"));

  // The local caller owns no token, so none is its to revoke.
  auto revoke = call(daemon, "DELETE", fmt::format("/api/me/tokens/{}", info["id"].get<std::int64_t>()));
  EXPECT_EQ(revoke.status, 404);
  // The same token that could not be revoked through the caller's own route can be through the
  // administrators' one.
  EXPECT_EQ(call(daemon, "DELETE", fmt::format("/api/admin/tokens/{}", info["id"].get<std::int64_t>())).status, 204);
}

}  // namespace

namespace {

TEST_F(Tokens, AnAccountHoldsABoundedNumberOfTokens) {
  std::vector<std::uint64_t> ids;
  // Fills the account exactly to its limit; the next request is the first one over it. The
  // refusal's text below spells out 50, so it has to change together with this constant.
  for (std::int64_t i = 0; i < pelmod::access::kTokensPerAccount; ++i) {
    auto token = made("/api/me/tokens", viewer_, fmt::format(R"({{"name":"display {}"}})", i));
    // Stops the test when a creation failed, since at() would throw on the null json that made()
    // returns then.
    ASSERT_TRUE(token.contains("info"));
    ids.push_back(token.at("info").at("id").get<std::uint64_t>());
  }
  auto refused = call(daemon_, "POST", "/api/me/tokens", viewer_, R"({"name":"one more"})");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, R"({"error":"This account already has 50 API tokens; revoke one first."})");
  // A revoked token frees its place.
  EXPECT_LT(call(daemon_, "DELETE", fmt::format("/api/me/tokens/{}", ids.front()), viewer_).status, 300);
  // The revoked token is still in the store, so this works only because the limit counts active
  // tokens. made() checks the 201.
  made("/api/me/tokens", viewer_, R"({"name":"one more"})");
}

}  // namespace
