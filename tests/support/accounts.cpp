#include "accounts.h"

#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "auth/password.h"
#include "json/writer.h"
#include "store/credentials_audit.h"
#include "store/sqlite.h"
#include "store/users_sessions.h"

namespace pelmo_test {
namespace {

// Password hashing is slow by design, so each password is hashed once per process and the result
// reused. The lock is held while hashing, so two threads asking for the same password do not both
// do the work.
std::string hash_of(const std::string& password) {
  static std::mutex mutex;
  static std::map<std::string, std::string> made;
  std::lock_guard lock(mutex);
  auto found = made.find(password);
  if (found != made.end()) return found->second;
  auto hash = pelmod::auth::hash_password(password);
  EXPECT_TRUE(hash) << hash.error().to_string();
  return made.emplace(password, hash.value_or("")).first->second;
}

}  // namespace

std::uint32_t add_account(DaemonServer& daemon, std::string_view name, std::string_view role,
                          const std::optional<std::string>& password) {
  std::optional<std::string> hash;
  // Hashed before the store is locked, so the daemon's own requests do not wait for it. Without a
  // password the account is stored with no hash.
  if (password) hash = hash_of(*password);
  auto db = daemon.state().store->lock();
  auto user = pelmo_core::store::auth::insert_user(**db, name, role, hash);
  EXPECT_TRUE(user) << name;
  return user ? user->id : 0;
}

HttpAnswer call(const pelmo_core::net::SocketAddr& to, std::string_view method, std::string_view target,
                std::string_view token, std::string_view body) {
  HttpRequest request{std::string(method), std::string(target), {}, std::string(body), {}, true};
  // An empty token sends no Authorization header at all, which is how a test makes an anonymous
  // request.
  if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  if (!body.empty()) request.headers.emplace_back("Content-Type", "application/json");
  auto answer = fetch(to, request);
  EXPECT_TRUE(answer) << method << " " << target;
  // Only a missing answer fails the test here; the status is left for the caller to check.
  return answer.value_or(HttpAnswer{});
}

HttpAnswer call(DaemonServer& daemon, std::string_view method, std::string_view target, std::string_view token,
                std::string_view body) {
  return call(daemon.http(), method, target, token, body);
}

std::string login_body(std::string_view name, std::string_view password) {
  std::string body;
  pelmo_core::json::Writer w(body);
  w.begin_object();
  w.key("username").string(name);
  w.key("password").string(password);
  w.end_object();
  return body;
}

std::string sign_in(DaemonServer& daemon, std::string_view name, std::string_view password) {
  auto answer = call(daemon, "POST", "/api/auth/login", {}, login_body(name, password));
  EXPECT_EQ(answer.status, 200) << answer.body;
  const std::string key = "\"token\":\"";
  auto at = answer.body.find(key);
  if (at == std::string::npos) return {};
  // Cuts a fixed 67 characters instead of looking for the closing quote, so this must change if
  // the token's length does. The search key also relies on JSON without blanks around the colon.
  return answer.body.substr(at + key.size(), 67);
}

std::vector<AuditRow> audit_rows(DaemonServer& daemon, std::string_view action_prefix) {
  auto db = daemon.state().store->lock();
  auto rows = pelmo_core::store::auth::list_audit(
      **db, std::nullopt,
      action_prefix.empty() ? std::nullopt : std::optional<std::string_view>(action_prefix), 1000);
  EXPECT_TRUE(rows);
  std::vector<AuditRow> out;
  if (!rows) return out;
  // Walks backwards, so the rows come out in the reverse of the order list_audit gives.
  for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
    out.push_back(AuditRow{it->actor, it->actor_id ? std::optional<std::int64_t>(*it->actor_id) : std::nullopt,
                           it->action, it->target, it->detail, it->ip});
  }
  return out;
}

std::optional<std::int64_t> query_integer(DaemonServer& daemon, std::string_view sql) {
  auto db = daemon.state().store->lock();
  // Declared after the lock, so the statement is destroyed before the store is released.
  auto stmt = (*db)->prepare(sql);
  EXPECT_TRUE(stmt) << sql;
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  EXPECT_TRUE(row) << sql;
  // The row may be read only after a step that produced one; a failed step, no row and NULL all
  // give none.
  if (!row || !*row || stmt->row().type(0) == pelmo_core::store::ColumnType::Null) return std::nullopt;
  return stmt->row().integer(0);
}

// No count can be -1, so a query that gave nothing stays distinct from a count of 0.
std::int64_t query_count(DaemonServer& daemon, std::string_view sql) { return query_integer(daemon, sql).value_or(-1); }

}  // namespace pelmo_test
