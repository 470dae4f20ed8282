// The audit log: what a record holds for each kind of caller, what happens
// when it cannot be written, and the paged list route over a real connection.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "guard/audit.h"
#include "access_world.h"
#include "frame/router.h"
#include "frame/service.h"
#include "api_server.h"
#include "http_client.h"
#include "log_capture.h"

namespace {

using pelmod::auth::Principal;
using pelmod::auth::Role;
using pelmod::auth::Via;
namespace api = pelmod::api;

// The role is fixed at Admin, so cases differ only in the way in, the name, the account id and the
// address.
Principal caller(Via via, std::string name, std::optional<std::uint32_t> id, pelmo_core::net::IpAddr ip) {
  return Principal{std::move(via), std::move(name), id, Role::Admin, ip};
}

const auto kV4 = pelmo_core::net::IpAddr::v4(192, 0, 2, 7);
// Spelled out in full, so that the expected "2001:db8::1" shows the address being stored in its
// short form.
const auto kV6 = *pelmo_core::net::parse_ip("2001:db8:0:0:0:0:0:1");

// Calls the audit writers directly on the world's store and reads the newest row back. The capture
// listens from info up, so it holds both the audit lines and the errors.
class AuditWriter : public ::testing::Test {
 protected:
  AuditWriter() : world_(true), log_("pelmod::access", spdlog::level::info) {}

  // Reads one column of the row with the highest id. It locks the store itself, so the caller must
  // have released its own lock. SQL NULL comes back as "NULL", which keeps it apart from an empty
  // text.
  std::string last(std::string_view column) {
    auto db = world_.store().lock();
    auto stmt = (*db)->prepare(fmt::format("SELECT {} FROM audit_log ORDER BY id DESC LIMIT 1", column));
    EXPECT_TRUE(stmt && *stmt->step());
    auto row = stmt->row();
    return row.type(0) == pelmo_core::store::ColumnType::Null ? "NULL" : std::string(row.text(0));
  }

  pelmo_test::AccessWorld world_;
  pelmo_test::LogCapture log_;
};

// The stored detail is the trimmed detail plus a mark for the way in. A session adds no mark, so a
// blank detail stays empty; a token with no detail stores the mark alone, without a space before
// it.
TEST_F(AuditWriter, TheDetailSaysHowTheCallerWasAdmitted) {
  struct Case {
    Principal who;
    std::string detail;
    std::string stored;
    std::string actor_id;
    std::string ip;
  };
  const Case cases[] = {
      {Principal::local(pelmo_core::net::IpAddr::v4(127, 0, 0, 1)), "role admin", "role admin (local engine)", "NULL",
       "127.0.0.1"},
      {caller(Via{Via::Session{4}}, "ann", 3, kV4), "", "", "3", "192.0.2.7"},
      {caller(Via{Via::Session{4}}, "ann", 3, kV6), "  padded  ", "padded", "3", "2001:db8::1"},
      {caller(Via{Via::Token{7}}, "ann", 3, kV4), "", "(API token #7)", "3", "192.0.2.7"},
      {caller(Via{Via::Token{7}}, "ann", 3, kV4), "role viewer", "role viewer (API token #7)", "3", "192.0.2.7"},
      {*Principal::host(true, {kV4, 9}), "x", "x (CLI on the host)", "NULL", "192.0.2.7"},
      // A peer on an IPv4-mapped IPv6 address is on record as its IPv4 address.
      {caller(Via{Via::Session{4}}, "ann", 3, *pelmo_core::net::parse_ip("::ffff:192.0.2.8")), "", "", "3",
       "192.0.2.8"},
  };
  for (const auto& c : cases) {
    auto db = world_.store().lock();
    pelmod::access::audit_locked(**db, c.who, "user.enabled", "user bob", c.detail);
    // audit_locked works on a connection its caller has locked; the lock goes back here because
    // last() takes it again for each column.
    db.reset();
    EXPECT_EQ(last("actor"), c.who.username);
    EXPECT_EQ(last("actor_id"), c.actor_id);
    EXPECT_EQ(last("action"), "user.enabled");
    EXPECT_EQ(last("target"), "user bob");
    EXPECT_EQ(last("detail"), c.stored) << c.detail;
    EXPECT_EQ(last("ip"), c.ip);
  }
}

// Both functions escape quotes, backslashes and line breaks; the second leaves plain words bare
// but still quotes an empty text or one with a blank. In a\" b the backslash is doubled and the
// quote gets its own, giving a\\\" b, so the quote inside cannot close the outer one.
TEST(AuditQuoting, CallerChosenTextsCannotEndTheirQuotes) {
  struct Case {
    std::string text;
    std::string quoted;
    std::string unless_plain;
  } cases[] = {
      {"core-sw", "\"core-sw\"", "core-sw"},
      {"admin@site.example", "\"admin@site.example\"", "admin@site.example"},
      {"", "\"\"", "\"\""},
      {"wall display", "\"wall display\"", "\"wall display\""},
      {R"(x" (pt_000000…, role admin)", R"("x\" (pt_000000…, role admin")", R"("x\" (pt_000000…, role admin")"},
      {R"(a\" b)", R"("a\\\" b")", R"("a\\\" b")"},
      {"two\nlines", R"("two\nlines")", R"("two\nlines")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pelmod::access::quote_text(c.text), c.quoted) << c.text;
    EXPECT_EQ(pelmod::access::quote_unless_plain(c.text), c.unless_plain) << c.text;
  }
}

// An empty target and detail keep their places in the line, which leaves a blank before the colon
// and two before "from".
TEST_F(AuditWriter, TheLogLineComesFirstAndKeepsItsBlanks) {
  pelmod::access::audit(world_.store(), caller(Via{Via::Session{1}}, "ann", 3, kV4), "auth.logout", "", "");
  EXPECT_EQ(log_.messages(spdlog::level::info).back(), "audit: ann auth.logout :  from 192.0.2.7");
  // The row holds empty texts and not NULL, since a comparison with '' would not match NULL.
  EXPECT_EQ(world_.count("SELECT COUNT(*) FROM audit_log WHERE action = 'auth.logout' AND target = '' AND detail = ''"), 1);
}

// The write fails in two ways: the missing table gives a database error, and the poisoned lock
// gives a line that names the lost action, target and caller.
TEST_F(AuditWriter, ARecordThatCannotBeWrittenIsLoggedAndLost) {
  world_.exec("DROP TABLE audit_log;");
  pelmod::access::audit(world_.store(), caller(Via{Via::Session{1}}, "ann", 3, kV4), "auth.logout", "", "");
  // Stops the test when no error line was captured, since back() needs at least one.
  ASSERT_FALSE(log_.messages(spdlog::level::err).empty());
  EXPECT_TRUE(log_.messages(spdlog::level::err).back().starts_with("audit log: database: ")) << log_.messages(spdlog::level::err).back();

  // Poisoned last, because the first half needs a working lock to reach the missing table.
  world_.poison_store();
  pelmod::access::audit(world_.store(), caller(Via{Via::Session{1}}, "vic", 3, kV4), "access.denied", "GET /api/x", "role viewer");
  EXPECT_EQ(log_.messages(spdlog::level::err).back(), "audit log: database lock poisoned; lost access.denied GET /api/x by vic");
}

// Serves the audit route alone, on a loopback port the system picks, over 1100 known rows. world_
// must stay declared before server_, because the server's initializer calls service(), which takes
// its store from the world.
class AuditList : public ::testing::Test {
 protected:
  AuditList()
      : world_(false),
        server_(pelmod::server::ServeSetup{*pelmo_core::net::parse_socket_addr("127.0.0.1:0"), std::nullopt, nullptr,
                                           service()}) {
    // 1100 entries; every tenth a user action, the others sign-ins.
    world_.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1100) "
        "INSERT INTO audit_log (at, actor, actor_id, action, target, detail, ip) "
        "SELECT 1000 + i, 'ann', CASE WHEN i % 2 = 0 THEN 3 END, CASE WHEN i % 10 = 0 THEN 'user.created' ELSE 'auth.login' END, "
        "'user bob', 'role admin', '192.0.2.7' FROM n;");
  }

  // The handler captures the store handle by value, since it runs after this function has
  // returned.
  std::shared_ptr<const api::Service> service() {
    api::Router routes;
    auto store = world_.store_handle();
    routes.route("/api/admin/audit", "GET", api::answer_now([store](const api::Request& request) {
      return pelmod::access::list_audit(*store, request);
    }));
    return std::make_shared<api::Service>(std::move(routes), api::Service::Layer{});
  }

  // A failed request is recorded as a test failure and turned into an empty answer, so the caller
  // can still check the status.
  pelmo_test::HttpAnswer list(std::string query) {
    auto a = pelmo_test::fetch(server_.http(), pelmo_test::HttpRequest{"GET", "/api/admin/audit" + query, {}, {}, {}, true});
    EXPECT_TRUE(a);
    return a.value_or(pelmo_test::HttpAnswer{});
  }

  pelmo_test::AccessWorld world_;
  pelmo_test::ApiServer server_;
};

// Row i was written at 1000 + i. 1100 divides by 10 and by 2, hence user.created with actor 3;
// 1099 divides by neither, hence auth.login with a null actor. Comparing the whole body also fixes
// the order of the fields.
TEST_F(AuditList, EntriesComeNewestFirstInTheirOwnForm) {
  auto a = list("?limit=2");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(*a.header("content-type"), "application/json");
  EXPECT_EQ(a.body,
            R"([{"id":1100,"at":2100,"actor":"ann","actor_id":3,"action":"user.created","target":"user bob",)"
            R"("detail":"role admin","ip":"192.0.2.7"},{"id":1099,"at":2099,"actor":"ann","actor_id":null,)"
            R"("action":"auth.login","target":"user bob","detail":"role admin","ip":"192.0.2.7"}])");
}

TEST_F(AuditList, PagesFiltersAndLimits) {
  struct Case {
    std::string query;
    std::size_t count;
    std::int64_t first_id;  // 0: no entries
  };
  // Without a limit 200 entries come, a limit is brought into 1 to 1000, and before leaves out the
  // id it names. User actions are every tenth row, so 110 in all and 99 below 1000, the newest
  // being 990. The auth filter starts at 1099 because 1100 is a user action.
  const Case cases[] = {
      {"", 200, 1100},
      {"?limit=0", 1, 1100},
      {"?limit=5000", 1000, 1100},
      {"?limit=1000", 1000, 1100},
      {"?before=1", 0, 0},
      {"?before=1001&limit=3", 3, 1000},
      {"?action=user.", 110, 1100},
      {"?action=%20user.%20", 110, 1100},  // blanks around the filter are dropped
      {"?action=user.&before=1000", 99, 990},
      {"?action=User.", 200, 1100},  // not a filter word: everything
      {"?action=%25", 200, 1100},
      {"?action=", 200, 1100},
      {"?action=auth", 200, 1099},
      {"?whatever=1&limit=4", 4, 1100},
  };
  for (const auto& c : cases) {
    auto a = list(c.query);
    ASSERT_EQ(a.status, 200) << c.query << ": " << a.body;
    auto entries = nlohmann::json::parse(a.body);
    EXPECT_EQ(entries.size(), c.count) << c.query;
    // An empty page has no first entry to look at; a wrong count was already reported above.
    if (c.first_id != 0 && !entries.empty()) {
      EXPECT_EQ(entries[0]["id"], c.first_id) << c.query;
    }
  }
  // The next page after one that ended at id 901 starts at 900, with nothing repeated.
  auto page = nlohmann::json::parse(list("?before=901&limit=200").body);
  EXPECT_EQ(page.front()["id"], 900);
  // 200 ids counted down from 900 end at 701.
  EXPECT_EQ(page.back()["id"], 701);
}

TEST_F(AuditList, AnUnderscoreInTheFilterMatchesOnlyItself) {
  world_.exec(
      "INSERT INTO audit_log (at, actor, action) VALUES (1, 'ann', 'ab_c.one'), (2, 'ann', 'abxc.two'), "
      "(3, 'ann', 'ab%c.three');");
  auto entries = nlohmann::json::parse(list("?action=ab_c").body);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["action"], "ab_c.one");
}

// The limit reads as an unsigned 32-bit number and before as a signed 64-bit one: 4294967296 is
// one too many, -9223372036854775809 one too few. A minus sign in the limit counts as an invalid
// digit.
TEST_F(AuditList, QueriesThatDoNotRead) {
  struct Case {
    std::string query;
    std::string body;
  };
  const Case cases[] = {
      {"?limit=-1", "limit: invalid digit found in string"},
      {"?limit=abc", "limit: invalid digit found in string"},
      {"?limit=", "limit: cannot parse integer from empty string"},
      {"?limit=4294967296", "limit: number too large to fit in target type"},
      {"?before=x", "before: invalid digit found in string"},
      {"?before=-9223372036854775809", "before: number too small to fit in target type"},
      {"?limit=1&limit=2", "duplicate field `limit`"},
  };
  for (const auto& c : cases) {
    auto a = list(c.query);
    EXPECT_EQ(a.status, 400) << c.query;
    EXPECT_EQ(a.body, "Failed to deserialize query string: " + c.body) << c.query;
    EXPECT_EQ(*a.header("content-type"), "text/plain; charset=utf-8");
  }
  // A negative before is well formed; it merely lies below the ids in the table, so the request
  // succeeds.
  EXPECT_EQ(list("?before=-5").status, 200);
}

}  // namespace
