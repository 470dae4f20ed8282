// Sign-in against the real daemon: sessions for a name and a password, one
// answer for every refusal with the true reason on record, the limiter's locks
// per name and per address (on a clock the test moves), and the life of the
// session it hands out.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "guard/guard.h"
#include "access/password_jobs.h"
#include "access/sign_in.h"
#include "accounts.h"
#include "frame/service.h"
#include "api_server.h"
#include "daemon_server.h"
#include "eventually.h"
#include "http_client.h"
#include "raw_client.h"
#include "base/unix_time.h"

namespace {

using nlohmann::json;
using pelmo_test::audit_rows;
using pelmo_test::call;
using pelmo_test::login_body;

// Shared by the accounts here that can sign in with a password. The first test also spells it out
// inside its JSON body, so a change here has to be made there too.
constexpr std::string_view kSignInPassword = "correct horse battery";
constexpr std::string_view kWrong = "wrong horse battery";

// Googletest builds a new fixture for each test, so each starts with its own daemon and store. The
// tests rely on that when they count whole tables, as in "SELECT COUNT(*) FROM sessions", and when
// they expect an empty audit record.
class SignIn : public ::testing::Test {
 protected:
  // Sign-in works only with accounts switched on; SignInWithoutAccounts shows the 400 a default
  // daemon gives. Adding an account this way leaves no audit row, which the refusal test depends
  // on when it checks the action of all rows.
  SignIn() : daemon_({.accounts = true}) {
    ann_ = pelmo_test::add_account(daemon_, "ann", "admin", std::string(kSignInPassword));
  }

  // Takes the body as raw text rather than a name and a password, so a test can send broken JSON,
  // a missing field or a client label. The empty argument is the caller's token: nobody is signed
  // in yet.
  pelmo_test::HttpAnswer login(std::string_view body) { return call(daemon_, "POST", "/api/auth/login", {}, body); }

  pelmo_test::DaemonServer daemon_;
  // The id the store gave the account, needed to check audit rows and the user object in answers,
  // and to insert session rows by hand.
  std::uint32_t ann_ = 0;
};

TEST_F(SignIn, ANameAndItsPasswordGiveASession) {
  // Read before the request so that the expiry can be bounded from both sides: the session starts
  // somewhere between this second and the one read after the answer, and must end 86400 seconds
  // after its start.
  const auto before = pelmo_core::unix_now();
  // Blanks around the name and capitals in it must not matter: "  ANN " signs in the account
  // stored as "ann", and the answer gives the stored spelling.
  auto a = login(R"({"username":"  ANN ","password":"correct horse battery","client":"web"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(*a.header("content-type"), "application/json");
  auto body = json::parse(a.body);
  const std::string token = body["token"];
  // Three characters of prefix and 64 more.
  EXPECT_EQ(token.size(), 67u);
  EXPECT_TRUE(token.starts_with("ps_"));
  EXPECT_GE(body["expires_at"].get<std::int64_t>(), before + 86400);
  EXPECT_LE(body["expires_at"].get<std::int64_t>(), pelmo_core::unix_now() + 86400);
  // Doubled braces are literal ones to fmt. Comparing parsed JSON ignores the order of keys, which
  // is why the order is checked on the raw text below.
  EXPECT_EQ(body["user"], json::parse(fmt::format(R"({{"id":{},"username":"ann","role":"admin"}})", ann_)));
  // The keys come in their fixed order.
  EXPECT_TRUE(a.body.starts_with(R"({"token":")"));
  EXPECT_NE(a.body.find(R"(","expires_at":)"), std::string::npos);

  // The row as the sign-in wrote it: a use of the session slides its end
  // along, so in a later second it no longer lies a day after the start.
  EXPECT_EQ(pelmo_test::query_count(daemon_, "SELECT COUNT(*) FROM sessions WHERE client = 'web' AND "
                                              "expires_at = created_at + 86400 AND last_seen_at = created_at"),
            1);
  auto me = call(daemon_, "GET", "/api/auth/me", token);
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(json::parse(me.body)["via"], "session");
  // The same row after one use. Equality gives way to >= because the request may fall in the same
  // second as the sign-in, leaving both times as they were, or in a later one, moving them on.
  EXPECT_EQ(pelmo_test::query_count(daemon_, "SELECT COUNT(*) FROM sessions WHERE client = 'web' AND "
                                              "expires_at >= created_at + 86400 AND last_seen_at >= created_at"),
            1);
  // Only the presence of a time is tested, not its value.
  EXPECT_TRUE(pelmo_test::query_integer(daemon_, "SELECT last_login_at FROM users WHERE username = 'ann'"));

  auto logins = audit_rows(daemon_, "auth.login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].actor, "ann");
  EXPECT_EQ(logins[0].actor_id, ann_);
  EXPECT_EQ(logins[0].target, "");
  // The client label follows the role when the body sends one. The second sign-in below sends
  // none, and its detail is the role alone.
  EXPECT_EQ(logins[0].detail, "role admin, web");
  EXPECT_EQ(logins[0].ip, "127.0.0.1");

  // A second sign-in is a second session; both stay valid.
  auto again = login(login_body("ann", kSignInPassword));
  ASSERT_EQ(again.status, 200);
  EXPECT_NE(json::parse(again.body)["token"], token);
  EXPECT_EQ(call(daemon_, "GET", "/api/auth/me", token).status, 200);
  EXPECT_EQ(audit_rows(daemon_, "auth.login").back().detail, "role admin");
}

// The status and the body must be identical in all cases, so that the answer does not tell whether
// a name exists, is disabled or has no password. The difference shows only in the audit row.
TEST_F(SignIn, EveryRefusalIsTheSameAnswerWithItsReasonOnRecord) {
  const std::uint32_t off = pelmo_test::add_account(daemon_, "off", "viewer", std::string(kSignInPassword));
  // Made without a password, so no password can fit it; the refusal gets a reason of its own
  // instead of "wrong password".
  const std::uint32_t bot = pelmo_test::add_account(daemon_, "bot", "viewer");
  // Written straight to the store, which adds no audit row. The lock is a temporary that ends with
  // this statement, so it is free again before the first request needs the store.
  daemon_.state().store->lock().value()->prepare("UPDATE users SET disabled = 1 WHERE username = 'off'")->execute();
  struct Case {
    std::string name;
    std::string_view password;
    std::string actor;
    // Empty when the name matches no account. The actor is then a fixed text, and the name that
    // was typed does not go on record as one.
    std::optional<std::int64_t> actor_id;
    std::string reason;
  };
  // The limiter counts these failures too. All five come from one address and two of them name
  // "ann", below the limits of 20 per address and 5 per name; further cases must stay below both,
  // or the answer turns into 429.
  const Case cases[] = {
      {"nobody", kSignInPassword, "(unknown name)", std::nullopt, "unknown user name"},
      {"ann", kWrong, "ann", ann_, "wrong password"},
      {"off", kSignInPassword, "off", off, "account disabled"},
      {"bot", kSignInPassword, "bot", bot, "account has no password (API tokens only)"},
      {"ann", "", "ann", ann_, "wrong password"},
  };
  for (const auto& c : cases) {
    auto a = login(login_body(c.name, c.password));
    EXPECT_EQ(a.status, 401) << c.reason;
    EXPECT_EQ(a.body, R"({"error":"Wrong user name or password."})") << c.reason;
    auto rows = audit_rows(daemon_, "auth.login_failed");
    ASSERT_FALSE(rows.empty());
    // The row just written is the last one, so the cases can be checked one by one while the
    // record grows.
    EXPECT_EQ(rows.back().actor, c.actor);
    EXPECT_EQ(rows.back().actor_id, c.actor_id);
    EXPECT_EQ(rows.back().detail, c.reason);
    EXPECT_EQ(rows.back().target, "");
  }
  // One row per case, neither lost nor doubled.
  EXPECT_EQ(audit_rows(daemon_, "auth.login_failed").size(), std::size(cases));
  for (const auto& row : audit_rows(daemon_)) EXPECT_EQ(row.action, "auth.login_failed");
  EXPECT_EQ(pelmo_test::query_count(daemon_, "SELECT COUNT(*) FROM sessions"), 0);
}

// A body that is valid JSON but lacks a field, repeats one or has the wrong type gets 422; text
// that is not JSON at all gets 400.
TEST_F(SignIn, BodiesTheReaderRefusesNeverReachTheHandler) {
  struct Case {
    std::string body;
    int status;
    // Only a part of the error text, looked for anywhere in the body, so the rest of the wording
    // is left open.
    std::string text;
  };
  const Case cases[] = {
      {R"({"username":"ann"})", 422, "missing field `password`"},
      {R"({"username":"ann","password":null})", 422, "invalid type: null"},
      {R"({"username":"ann","password":"x","password":"y"})", 422, "duplicate field `password`"},
      {R"({"username":)", 400, "Failed to parse the request body as JSON"},
  };
  for (const auto& c : cases) {
    auto a = login(c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_NE(a.body.find(c.text), std::string::npos) << a.body;
  }
  // A refusal by the handler would have left an "auth.login_failed" row, so an empty record shows
  // that these requests stopped before it.
  EXPECT_TRUE(audit_rows(daemon_).empty());
}

TEST_F(SignIn, TheClientLabelIsCleanedAndExpiredSessionsArePurged) {
  // Two sessions that are already over: one long ago, one by a single second, to test the edge of
  // the purge. SQLite's strftime gives text, which the subtraction turns into a number. {0} puts
  // the same user id into both rows.
  daemon_.state().store->lock().value()->prepare(
      fmt::format("INSERT INTO sessions (user_id, token_hash, created_at, expires_at, last_seen_at, client) VALUES "
                  "({0}, 'old', 1, 2, 1, ''), ({0}, 'edge', 1, strftime('%s','now') - 1, 1, '')",
                  ann_))->execute();
  auto a = login(fmt::format(R"({{"username":"ann","password":"{}","client":"de\tsk\u0007{}"}})", kSignInPassword,
                             std::string(40, 'x')));
  ASSERT_EQ(a.status, 200) << a.body;
  // Both expired rows are gone and only the session just made is left, so a sign-in itself does
  // the purging.
  EXPECT_EQ(pelmo_test::query_count(daemon_, "SELECT COUNT(*) FROM sessions"), 1);
  // The label is cut to 32 characters: 4 of "desk" and 28 x.
  EXPECT_EQ(pelmo_test::query_count(
                daemon_, fmt::format("SELECT COUNT(*) FROM sessions WHERE client = 'desk{}'", std::string(28, 'x'))),
            1);
  EXPECT_EQ(audit_rows(daemon_, "auth.login").back().detail, "role admin, desk" + std::string(28, 'x'));
}

// Ages sessions by rewriting their rows instead of waiting. The first is three days old, the
// second six and a half, and the third keeps its start but ends at the current second, which
// already counts as over.
TEST_F(SignIn, SessionsSlideADayAndEndAWeekAfterSignIn) {
  const std::string sliding = pelmo_test::sign_in(daemon_, "ann", kSignInPassword);
  const std::string capped = pelmo_test::sign_in(daemon_, "ann", kSignInPassword);
  const std::string expired = pelmo_test::sign_in(daemon_, "ann", kSignInPassword);
  const auto now = pelmo_core::unix_now();
  auto db = daemon_.state().store->lock();
  // Oldest first: the three sessions in the order they were made.
  (*db)->prepare(fmt::format("UPDATE sessions SET created_at = {}, expires_at = {} WHERE id = (SELECT MIN(id) FROM sessions)",
                             now - 3 * 86400, now + 100))->execute();
  (*db)->prepare(fmt::format("UPDATE sessions SET created_at = {}, expires_at = {} WHERE id = (SELECT MIN(id) + 1 FROM "
                             "sessions)",
                             now - 6 * 86400 - 43200, now + 100))->execute();
  (*db)->prepare(fmt::format("UPDATE sessions SET expires_at = {} WHERE id = (SELECT MAX(id) FROM sessions)", now))
      ->execute();
  // The requests below use the same store, so the lock held across the three updates has to be
  // given back first; otherwise they would wait for this thread while it waits for them.
  db.reset();

  EXPECT_EQ(call(daemon_, "GET", "/api/auth/me", sliding).status, 200);
  EXPECT_EQ(call(daemon_, "GET", "/api/auth/me", capped).status, 200);
  EXPECT_EQ(call(daemon_, "GET", "/api/auth/me", expired).status, 401);
  // Gives the length of a session, not its end, so the result does not depend on the clock. The
  // argument is SQL that picks the row by id; a missing row gives 0 and fails the comparison.
  auto expiry = [&](std::string_view which) {
    return pelmo_test::query_integer(daemon_, fmt::format("SELECT expires_at - created_at FROM sessions WHERE id = "
                                                          "(SELECT {} FROM sessions)",
                                                          which))
        .value_or(0);
  };
  // Three days of age plus one day from the use make four. The use comes slightly after "now" was
  // read, hence the few seconds of tolerance.
  EXPECT_NEAR(expiry("MIN(id)"), 4 * 86400, 5);  // a day after this use
  // A day from this use would make 6.5 + 1 = 7.5 days, so the cap applies. It is reckoned from the
  // start alone, which makes the result exact.
  EXPECT_EQ(expiry("MIN(id) + 1"), 7 * 86400);   // never past a week
}

// The account exists and the password is right, so the 400 comes from the engine's mode alone. A
// body without a password still gets 422: the body is read before the mode is looked at.
TEST(SignInWithoutAccounts, TheLocalEngineHasNoSignIn) {
  pelmo_test::DaemonServer daemon;
  pelmo_test::add_account(daemon, "ann", "admin", std::string(kSignInPassword));
  auto a = call(daemon, "POST", "/api/auth/login", {}, login_body("ann", kSignInPassword));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, R"({"error":"This engine has no accounts: it answers only on this computer."})");
  auto missing = call(daemon, "POST", "/api/auth/login", {}, R"({"username":"ann"})");
  EXPECT_EQ(missing.status, 422);
  EXPECT_TRUE(audit_rows(daemon).empty());
}

// Sign-in on a clock the test moves, behind the guard, over the daemon's state.
class Limiter : public ::testing::Test {
 protected:
  // Members are built in the order they are declared. service() runs while server_ is being built
  // and reads offset_ and daemon_, so both must stay declared above it; in return server_ is
  // destroyed before them. Port 0 lets the system choose a free port.
  Limiter()
      : daemon_({.accounts = true}),
        ann_(pelmo_test::add_account(daemon_, "ann", "admin", std::string(kSignInPassword))),
        server_(std::in_place, pelmod::server::ServeSetup{*pelmo_core::net::parse_socket_addr("127.0.0.1:0"),
                                                          std::nullopt, nullptr, service()}) {}

  // A second service with only the sign-in route, over the state of the running daemon. What
  // happens through it can therefore be read back with audit_rows(daemon_), while the limiter sees
  // the test's clock instead of the real one.
  std::shared_ptr<const pelmod::api::Service> service() {
    pelmod::api::Router routes;
    auto state = daemon_.state();
    auto offset = offset_;
    // Time stands still until at() moves it, so a slow machine cannot push a test over a limit.
    // The lambda shares ownership of the offset, which is atomic because the server's threads may
    // read it while the test writes.
    pelmod::access::MonoNow now = [offset] { return kBase + std::chrono::milliseconds(offset->load()); };
    routes.route("/api/auth/login", "POST", [state, now](pelmod::api::Request request, pelmod::api::Reply reply) {
      pelmod::access::login(state, std::move(request), std::move(reply), now);
    });
    return std::make_shared<pelmod::api::Service>(std::move(routes), [state](pelmod::api::Request& request) {
      return pelmod::access::guard(*state.store, *state.access, request);
    });
  }

  // Sets the time counted from kBase; it does not add to the earlier one. at(899.5) stores 899500
  // milliseconds, whatever was set before.
  void at(double seconds) { offset_->store(static_cast<std::int64_t>(seconds * 1000)); }
  // Goes to server_, not to the daemon's own port, where the moved clock would have no effect.
  pelmo_test::HttpAnswer login(std::string_view name, std::string_view password) {
    return call(server_->http(), "POST", "/api/auth/login", {}, login_body(name, password));
  }
  // The exact body of a lock's answer, with "1 minute" but "15 minutes".
  std::string locked_for(int minutes) {
    return fmt::format(R"({{"error":"Too many failed sign-ins. Try again in {} minute{}."}})", minutes,
                       minutes == 1 ? "" : "s");
  }

  static inline const auto kBase = std::chrono::steady_clock::now();
  std::shared_ptr<std::atomic<std::int64_t>> offset_ = std::make_shared<std::atomic<std::int64_t>>(0);
  pelmo_test::DaemonServer daemon_;
  std::uint32_t ann_;
  // Optional so that a test can end the server early with reset() while the daemon and its state
  // live on.
  std::optional<pelmo_test::ApiServer> server_;
};

// Sign-ins sent and left while the server ends: their password checks run on
// the process's pool after the runtime has stopped, holding replies bound to
// its context, which must not go before them (AddressSanitizer reports the use
// after free of a reply that outlived it).
TEST_F(Limiter, AServerThatEndsDuringPasswordChecksWaitsForTheirReplies) {
  const std::string body = login_body("ann", kSignInPassword);
  // Raw bytes let the test send a sign-in without waiting for its answer, which a call through
  // login() would do.
  const std::string request = fmt::format(
      "POST /api/auth/login HTTP/1.1\r\nHost: pelmo\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      body.size(), body);
  std::vector<std::unique_ptr<pelmo_test::RawClient>> clients;
  // All clients share one address, so this is the most checks they can have under way together; a
  // further one would be refused instead of reaching the pool.
  for (std::size_t i = 0; i < pelmod::access::PasswordJobs::kPerAddress; ++i) {
    clients.push_back(std::make_unique<pelmo_test::RawClient>(server_->http()));
    ASSERT_TRUE(clients.back()->send(request));
  }
  // Without this wait the server could end before any check has begun, and the test would pass
  // without touching the case it is for.
  ASSERT_TRUE(pelmo_test::eventually([] { return pelmod::access::password_jobs().outstanding() > 0; }));
  server_.reset();
  // The jobs are counted for the whole process, so waiting for zero also keeps this test from
  // leaving places taken for the ones that run after it.
  EXPECT_TRUE(pelmo_test::eventually([] { return pelmod::access::password_jobs().outstanding() == 0; }));
}

TEST_F(Limiter, FiveFailuresLockTheNameForTheRestOfTheWindow) {
  // All at second 0 of the test's clock, so the window runs from 0 to 900.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login("ann", kWrong).status, 401);
  const auto failures = audit_rows(daemon_, "auth.login_failed").size();
  EXPECT_EQ(failures, 5u);

  struct Case {
    double at;
    std::string name;
    std::string answer;
  };
  // The time left is rounded up to whole minutes: 899.5 s give 15, 61 s give 2, 60 s give 1 and
  // half a second still gives 1. The password is right in all of these, which shows that a lock is
  // not lifted by it.
  const Case cases[] = {
      {0.5, "ann", locked_for(15)},
      {0.5, " ANN ", locked_for(15)},  // the name as the limiter keys it: trimmed, lower-cased
      {839.0, "Ann", locked_for(2)},   // 61 s left
      {840.0, "ann", locked_for(1)},   // 60 s left
      {899.5, "ann", locked_for(1)},   // half a second left
  };
  for (const auto& c : cases) {
    at(c.at);
    auto a = login(c.name, kSignInPassword);
    EXPECT_EQ(a.status, 429) << c.at;
    EXPECT_EQ(a.body, c.answer) << c.at;
  }
  // Locked attempts verify nothing and leave no record.
  EXPECT_EQ(audit_rows(daemon_, "auth.login").size(), failures);

  // The lock ends exactly 900 seconds after the failures, not a moment later.
  at(900);
  EXPECT_EQ(login("ann", kSignInPassword).status, 200);
}

TEST_F(Limiter, ASuccessClearsTheNameButNotTheAddress) {
  // Four is one short of the lock. If the success after it did not clear the name, the next
  // failure would be the fifth and the one after that would get 429 instead of 401.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(login("ann", kWrong).status, 401);
  EXPECT_EQ(login("ann", kSignInPassword).status, 200);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(login("ann", kWrong).status, 401);
  EXPECT_EQ(login("ann", kSignInPassword).status, 200);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login("ann", kWrong).status, 401);
  EXPECT_EQ(login("ann", kSignInPassword).status, 429);
  // 13 failures from this address so far; 7 more under names that never failed lock it.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(login(fmt::format("guess{}", i), kWrong).status, 401);
  // 899 seconds are left, which round up to 15 minutes. "somebody" has no failures of its own, so
  // only the address can be what is locked. The attempt refused above did not count: with 14
  // instead of 13, the seventh guess would already have been locked out.
  at(1);
  auto a = login("somebody", kSignInPassword);
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(a.body, locked_for(15));
}

TEST_F(Limiter, TwentyFailuresLockTheAddressForEveryName) {
  // A different name each time, so no name comes near its own limit of five.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(login(fmt::format("user{}", i), kWrong).status, 401);
  // 900 - 60 = 840 seconds, exactly 14 minutes, so nothing is rounded up.
  at(60);
  auto a = login("ann", kSignInPassword);
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(a.body, locked_for(14));
  at(900);
  EXPECT_EQ(login("ann", kSignInPassword).status, 200);
}

// take() gives an optional slot that holds a place for as long as it lives, and nothing when the
// bound is reached; it does not wait for a place.
TEST(PasswordJobs, JobsBeyondTheBoundAreRefusedAtOnce) {
  pelmod::access::PasswordJobs jobs(2);
  auto first = jobs.take();
  auto second = jobs.take();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(jobs.take());
  EXPECT_EQ(jobs.outstanding(), 2u);
  second.reset();
  auto third = jobs.take();
  EXPECT_TRUE(third);
  // Moving a slot hands its place on. Destroying the emptied one must not give the place back as
  // well, or the count would fall to 1 while two slots are still held.
  auto moved = std::move(*third);
  third.reset();
  EXPECT_EQ(jobs.outstanding(), 2u);
  EXPECT_FALSE(jobs.take());

  auto busy = pelmod::access::passwords_busy_answer();
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, R"({"error":"The server is busy checking passwords. Try again in a moment."})");
  EXPECT_EQ(*busy.header("retry-after"), "1");
}

TEST(PasswordJobs, OneAddressHoldsAFewPlacesAndTheLastAreKeptForNewcomers) {
  using pelmo_core::net::parse_ip;
  // Six places in all, at most two for one address, and the last two kept for addresses without
  // failures.
  pelmod::access::PasswordJobs jobs(6, 2, 2);
  // A list, because erasing from it destroys exactly the slots named. A vector would move the
  // later ones forward over them.
  std::list<pelmod::access::PasswordJobs::Slot> held;
  // The flag says whether the address has failed before. A slot that is won goes into "held",
  // since its place would be free again as soon as the lambda returned. has_value() still holds
  // after the move: only the content was moved out, not the optional's state.
  auto take = [&](const char* from, bool failed) {
    auto slot = jobs.take(*parse_ip(from), failed);
    if (slot) held.push_back(std::move(*slot));
    return slot.has_value();
  };
  EXPECT_TRUE(take("192.0.2.1", true));
  EXPECT_TRUE(take("::ffff:192.0.2.1", true));  // the same address
  // Refused even without failures and with four places free: the share per address applies on its
  // own.
  EXPECT_FALSE(take("192.0.2.1", false));
  EXPECT_TRUE(take("2001:db8:0:1::1", true));
  EXPECT_TRUE(take("2001:db8:0:1::2", true));
  EXPECT_FALSE(take("2001:db8:0:1:ffff::3", false));  // the same /64
  // Four of six taken: the last two go only to addresses without failures.
  EXPECT_FALSE(take("192.0.2.9", true));
  EXPECT_TRUE(take("192.0.2.9", false));
  EXPECT_TRUE(take("192.0.2.10", false));
  // All six are taken now, so a newcomer is refused too.
  EXPECT_FALSE(take("192.0.2.11", false));
  EXPECT_EQ(jobs.outstanding(), 6u);
  held.erase(held.begin(), std::next(held.begin(), 2));  // both of 192.0.2.1's places come back
  EXPECT_FALSE(take("192.0.2.1", true));  // only newcomers' places are free
  EXPECT_TRUE(take("192.0.2.1", false));
  EXPECT_TRUE(take("192.0.2.1", false));
  EXPECT_EQ(jobs.outstanding(), 6u);
}

// The attack on the password-check places: 200 clients guess from 50 loopback
// addresses, each on a new connection for every guess, while the real user
// signs in again and again from an address of its own.
TEST(SignInSlots, GuessersFromManyAddressesCannotKeepARealUserOut) {
  pelmo_test::DaemonServer daemon({.accounts = true});
  pelmo_test::add_account(daemon, "ann", "admin", std::string(kSignInPassword));
  const auto to = daemon.http();

  std::atomic<bool> stop = false;
  std::atomic<int> checked = 0, busy = 0;
  // One flag for each guessing address; four of the 200 clients share each.
  std::array<std::atomic<bool>, 50> failed{};
  std::vector<std::jthread> guessers;
  for (int i = 0; i < 200; ++i) {
    guessers.emplace_back([&, i] {
      // Clients 0, 50, 100 and 150 get the first address, and so on up to the fiftieth.
      const auto from = *pelmo_core::net::parse_ip(fmt::format("127.77.0.{}", 1 + i % 50));
      pelmo_test::HttpRequest guess;
      guess.method = "POST";
      guess.target = "/api/auth/login";
      guess.headers = {{"content-type", "application/json"}};
      for (int n = 0; !stop; ++n) {
        // Client and round make the name new each time, so the lock per name plays no part here.
        guess.body = login_body(fmt::format("guess{}x{}", i, n), kWrong);
        auto client = pelmo_test::HttpClient::plain(to, from);
        auto answer = client.send(guess);
        if (answer && answer->status == 401) {
          ++checked;
          // A 401 means that a check ran and failed, so from now on this address no longer counts
          // as a newcomer. Answers with another status than 401 or 503 are counted nowhere.
          failed[i % 50] = true;
        }
        // A refusal comes at once; a short pause keeps 200 clients from
        // flooding the connection workers rather than the password checks.
        if (answer && answer->status == 503 && ++busy) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  // Every guessing address has failed once before the user comes.
  while (!std::ranges::all_of(failed, [](const auto& f) { return f.load(); })) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  int signed_in = 0;
  constexpr int kTries = 8;
  // Only refusals made during the user's own tries should count, not those from the warm-up.
  const int busy_before = busy;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kTries; ++i) signed_in += call(to, "POST", "/api/auth/login", {}, login_body("ann", kSignInPassword)).status == 200;
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const int refused_busy = busy - busy_before;
  // Has to come before clear(), which joins the threads. They watch this flag and not the
  // jthread's stop token, so in the other order clear() would wait for loops that do not end.
  stop = true;
  guessers.clear();
  std::printf("real user signed in %d of %d times in %.1f s; guessers meanwhile: %d refused as busy (%d checked in all)\n",
              signed_in, kTries, took, refused_busy, checked.load());
  EXPECT_EQ(signed_in, kTries);
  EXPECT_GT(refused_busy, 0);  // the places were full all along
}

}  // namespace

namespace {

// Signing in once more than an account may hold sessions ends its oldest.
TEST_F(SignIn, AnAccountKeepsItsNewestSessionsAndTheOldestEnds) {
  // Kept in the order of signing in, so the front is the oldest session and the only one that
  // should have ended.
  std::vector<std::string> tokens;
  // With <= the loop makes one session more than the limit.
  for (std::int64_t i = 0; i <= pelmod::access::kSessionsPerAccount; ++i) {
    auto a = login(login_body("ann", kSignInPassword));
    ASSERT_EQ(a.status, 200) << a.body;
    tokens.push_back(json::parse(a.body).at("token").get<std::string>());
  }
  EXPECT_EQ(call(daemon_, "GET", "/api/auth/me", tokens.front()).status, 401);
  for (std::size_t i = 1; i < tokens.size(); ++i) EXPECT_EQ(call(daemon_, "GET", "/api/auth/me", tokens[i]).status, 200) << i;
  EXPECT_EQ(pelmo_test::query_integer(daemon_, "SELECT COUNT(*) FROM sessions WHERE user_id = " + std::to_string(ann_)),
            pelmod::access::kSessionsPerAccount);
}

}  // namespace
