// Launches against the real daemon: the account a launch would use for each
// role and purpose, and one-use 30-second tickets that only their issuer can
// redeem, read afresh at redemption, on a monotonic clock the test moves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "guard/guard.h"
#include "access/launch_tickets.h"
#include "accounts.h"
#include "api_calls.h"
#include "api_server.h"
#include "daemon_server.h"
#include "log_capture.h"
#include "saved_accounts.h"
#include "temp_dir.h"

namespace {

using nlohmann::json;
using pelmo_test::audit_rows;
using pelmo_test::call;
using pelmo_test::error_body;
using pelmo_test::save_account;

// Distinct enough to be searched for in answers, audit rows and log lines, where it must not turn
// up outside a grant.
constexpr std::string_view kLaunchSecret = "w1nb0x pass";
// One answer for a ticket that is not in the table, whatever the reason: mistyped, already used,
// or swept away after it ran out.
constexpr std::string_view kUnknown = R"({"error":"This launch ticket is unknown, used or expired. Try the launch again."})";

// The purpose goes out unchanged, so a test can also send a misspelt one.
std::string launch_body(std::uint32_t device, std::string_view purpose) {
  return json{{"device_id", device}, {"purpose", purpose}}.dump();
}

std::string redeem_body(std::string_view ticket) { return json{{"ticket", ticket}}.dump(); }

// The options of a device as {purpose: [access, note]}, checking their shape.
std::vector<std::vector<json>> options_of(const pelmo_test::HttpAnswer& answer) {
  EXPECT_EQ(answer.status, 200) << answer.body;
  std::vector<std::vector<json>> out;
  // An empty list makes the caller's comparison fail with a readable message, where parsing an
  // error body might throw.
  if (answer.status != 200) return out;
  // The ordered type keeps the keys as they were sent; plain `json` would sort them and hide a
  // change of order.
  auto rows = nlohmann::ordered_json::parse(answer.body);
  EXPECT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    EXPECT_EQ(pelmo_test::keys_of(row), (std::vector<std::string>{"purpose", "access", "note"}));
    out.push_back({row["purpose"], row["access"], row["note"]});
  }
  return out;
}

// In the access place it means that no saved account would be used; in the note place, that there
// is nothing to tell the user.
const json kNull = nullptr;
const json kNoAccountWinbox = "No account is saved for this device. WinBox opens at the login screen.";
const json kNoAccountWeb = "No account is saved for this device. The browser opens at the login screen.";
const json kVaultNote = "The server's vault is closed, so no saved account can be used. It opens at the login screen.";

// A daemon with accounts and a vault key, administrator ann (two API tokens)
// and viewer vic, device "core-sw"; its launch routes served a second time on
// a clock that the test moves, behind the same guard.
class Launch : public ::testing::Test {
 protected:
  // Members are built in the order of their declaration, and this list depends on it: the key file
  // needs `dir_`, the tokens and the device need `daemon_`, and `clocked_` needs the daemon's
  // state and `offset_`. The order of the tokens also shows in the audit texts, where `admin_` is
  // API token #1 and `admin_other_` is #2. Teardown runs backwards, so `clocked_` goes before the
  // daemon whose state it shares.
  Launch()
      : log_("pelmod::access"),
        daemon_({.accounts = true, .vault_key_file = pelmo_test::write_vault_key(dir_ / "vault.key", 'c')}),
        admin_(pelmo_test::token_for(daemon_, "ann", "admin")),
        admin_other_(second_token(admin_)),
        viewer_(pelmo_test::token_for(daemon_, "vic", "viewer")),
        device_(pelmo_test::add_device(daemon_, admin_, "core-sw", "127.0.0.7")),
        clocked_(pelmod::server::ServeSetup{*pelmo_core::net::parse_socket_addr("127.0.0.1:0"), std::nullopt, nullptr,
                                            clocked_service()}) {}

  // Asks for the new token with an existing credential, so both belong to the same user and yet
  // are two different callers to the launch routes.
  std::string second_token(const std::string& token) {
    auto made = call(daemon_, "POST", "/api/me/tokens", token, R"({"name":"desktop"})");
    EXPECT_EQ(made.status, 201) << made.body;
    return made.status == 201 ? json::parse(made.body)["token"].get<std::string>() : std::string();
  }

  // Serves just the two launch routes, on the daemon's own state. Tickets, audit rows and saved
  // accounts are therefore shared with the daemon, and a change made through one server is seen by
  // the other.
  std::shared_ptr<const pelmod::api::Service> clocked_service() {
    pelmod::api::Router routes;
    auto state = daemon_.state();
    auto offset = offset_;
    // The lambda holds its own share of the offset, so the clock stays valid as long as a route
    // uses it. The value is atomic because the server reads it while the test moves it.
    pelmod::access::MonoNow now = [offset] { return kBase + std::chrono::milliseconds(offset->load()); };
    routes.route("/api/launch", "POST", pelmod::api::answer_now([state, now](const pelmod::api::Request& request) {
                   return pelmod::access::request_launch(state, request, now);
                 }));
    routes.route("/api/launch/redeem", "POST",
                 pelmod::api::answer_now([state, now](const pelmod::api::Request& request) {
                   return pelmod::access::redeem_launch(state, request, now);
                 }));
    // Without the guard the handlers would not know who is calling, and the issuer's check could
    // not be tested.
    return std::make_shared<pelmod::api::Service>(std::move(routes), [state](pelmod::api::Request& request) {
      return pelmod::access::guard(*state.store, *state.access, request);
    });
  }

  // Sets the time counted from `kBase`, not a step forward: `at(30.0)` stores 30000 ms, and
  // `at(0)` turns the clock back.
  void at(double seconds) { offset_->store(static_cast<std::int64_t>(seconds * 1000)); }

  // Goes to the server with the moved clock, as `redeem()` does; a ticket's times of issue and
  // redemption must come from the same clock.
  pelmo_test::HttpAnswer launch(std::string_view token, std::string_view purpose = "winbox") {
    return call(clocked_.http(), "POST", "/api/launch", token, launch_body(device_, purpose));
  }
  // A ticket of `token`'s caller; the test fails unless one is issued.
  std::string ticket(std::string_view token, std::string_view purpose = "winbox") {
    auto answer = launch(token, purpose);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.status == 200 ? json::parse(answer.body)["ticket"].get<std::string>() : std::string();
  }
  pelmo_test::HttpAnswer redeem(std::string_view token, std::string_view ticket) {
    return call(clocked_.http(), "POST", "/api/launch/redeem", token, redeem_body(ticket));
  }
  // Asks the daemon itself, because the second server has no options route.
  std::vector<std::vector<json>> options(std::string_view token) {
    return options_of(call(daemon_, "GET", fmt::format("/api/launch/options?device={}", device_), token));
  }

  static inline const auto kBase = std::chrono::steady_clock::now();
  std::shared_ptr<std::atomic<std::int64_t>> offset_ = std::make_shared<std::atomic<std::int64_t>>(0);
  pelmo_test::TempDir dir_;
  pelmo_test::LogCapture log_;
  pelmo_test::DaemonServer daemon_;
  std::string admin_;
  std::string admin_other_;
  std::string viewer_;
  std::uint32_t device_;
  pelmo_test::ApiServer clocked_;
};

// The steps build on each other: each adds one account and keeps the earlier ones, so their order
// is part of the test.
TEST_F(Launch, TheChoiceFollowsThePurposesKindsThenTheRolesAccessesThenTheScope) {
  const auto map = pelmo_test::add_map(daemon_, admin_, "site");
  pelmo_test::place_device(daemon_, admin_, map, device_);
  struct Step {
    std::string what;
    std::function<void()> change;
    std::vector<std::vector<json>> admin;
    std::vector<std::vector<json>> viewer;
  };
  const json no_read_winbox =
      "This device has no read-only account. WinBox opens at the login screen; an administrator can add one.";
  const json no_read_web =
      "This device has no read-only account. The browser opens at the login screen; an administrator can add one.";
  const auto save = [&](std::string_view scope, std::uint32_t id, std::string_view kind, std::string_view access) {
    // Captures by copy, because the returned function runs later, when the parameters of `save`
    // are gone.
    return [=, this] { save_account(daemon_, admin_, scope, id, kind, access, "u", kLaunchSecret); };
  };
  // An ssh account serves neither purpose. The map's full account serves ann, while vic, who may
  // use read accounts alone, gets the note about the missing one. The device's own read account
  // then serves vic, but ann keeps the map's full one: access outweighs the nearer scope. Last,
  // the web account changes ann's web access from full to read, because for the web purpose the
  // kind is decided before the access.
  const Step steps[] = {
      {"nothing saved", [] {}, {{"winbox", kNull, kNoAccountWinbox}, {"web", kNull, kNoAccountWeb}},
       {{"winbox", kNull, kNoAccountWinbox}, {"web", kNull, kNoAccountWeb}}},
      {"ssh only", save("device", device_, "ssh", "read"),
       {{"winbox", kNull, kNoAccountWinbox}, {"web", kNull, kNoAccountWeb}},
       {{"winbox", kNull, kNoAccountWinbox}, {"web", kNull, kNoAccountWeb}}},
      {"a full routeros account on the map", save("map", map, "routeros", "full"),
       {{"winbox", "full", kNull}, {"web", "full", kNull}},
       {{"winbox", kNull, no_read_winbox}, {"web", kNull, no_read_web}}},
      {"the device's own read routeros account", save("device", device_, "routeros", "read"),
       {{"winbox", "full", kNull}, {"web", "full", kNull}},
       {{"winbox", "read", kNull}, {"web", "read", kNull}}},
      {"a read web account", save("device", device_, "web", "read"),
       {{"winbox", "full", kNull}, {"web", "read", kNull}},
       {{"winbox", "read", kNull}, {"web", "read", kNull}}},
  };
  for (const auto& step : steps) {
    step.change();
    EXPECT_EQ(options(admin_), step.admin) << step.what;
    EXPECT_EQ(options(viewer_), step.viewer) << step.what;
  }
  // A missing device id is refused, even when another parameter is given.
  for (const auto* query : {"", "?map=1"}) {
    auto refused = call(daemon_, "GET", std::string("/api/launch/options") + query, viewer_);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, error_body("device is required"));
  }
  // An unknown device is not an error here: it answers like a device with nothing saved. A launch
  // for it is refused with 404.
  EXPECT_EQ(options_of(call(daemon_, "GET", "/api/launch/options?device=4000", admin_)),
            (std::vector<std::vector<json>>{{"winbox", kNull, kNoAccountWinbox}, {"web", kNull, kNoAccountWeb}}));
  // Looking at the options leaves no trace in the audit log; asking for a ticket does.
  EXPECT_TRUE(audit_rows(daemon_, "launch.").empty());
}

TEST_F(Launch, ATicketGivesTheAccountOnceToItsIssuer) {
  const auto id = save_account(daemon_, admin_, "device", device_, "routeros", "full", "admin", kLaunchSecret);
  auto issued = launch(admin_);
  ASSERT_EQ(issued.status, 200) << issued.body;
  auto body = nlohmann::ordered_json::parse(issued.body);
  EXPECT_EQ(pelmo_test::keys_of(body), (std::vector<std::string>{"ticket", "expires_in", "access", "kind", "note"}));
  const std::string text = body["ticket"];
  EXPECT_EQ(text.size(), 64u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(body["expires_in"], 30);
  EXPECT_EQ(body["access"], "full");
  EXPECT_EQ(body["kind"], "routeros");
  EXPECT_TRUE(body["note"].is_null());
  // The ticket's answer describes the account but must not carry its password; that comes with the
  // redemption.
  EXPECT_EQ(issued.body.find(kLaunchSecret), std::string::npos);

  // Blank space around the ticket is trimmed before the lookup.
  auto granted = redeem(admin_, "  " + text + "\n");
  ASSERT_EQ(granted.status, 200) << granted.body;
  // The grant carries a password in the clear, so no cache may keep it.
  ASSERT_NE(granted.header("cache-control"), nullptr);
  EXPECT_EQ(*granted.header("cache-control"), "no-store");
  // Compared as text, which fixes the order of the keys as well as their values.
  EXPECT_EQ(granted.body, nlohmann::ordered_json({{"device_id", device_},
                                                  {"name", "core-sw"},
                                                  {"address", "127.0.0.7"},
                                                  {"purpose", "winbox"},
                                                  {"access", "full"},
                                                  {"kind", "routeros"},
                                                  {"username", "admin"},
                                                  {"password", kLaunchSecret}})
                              .dump());
  EXPECT_EQ(redeem(admin_, text).body, kUnknown);

  // Upper case is another text; the issuer's other token is another caller.
  const std::string second = ticket(admin_);
  std::string upper = second;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(redeem(admin_, upper).body, kUnknown);
  // Both tokens are ann's, so the check is on the credential and not on the user. The refusal also
  // uses the ticket up, which is why the rightful issuer finds it unknown just below.
  auto other = redeem(admin_other_, second);
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.body, error_body("This launch ticket was issued to someone else."));
  EXPECT_EQ(redeem(admin_, second).body, kUnknown);

  const std::string target = fmt::format("device {} (core-sw, 127.0.0.7)", device_);
  // Four rows for seven calls: the three that met an unknown ticket write nothing. The request
  // tells where the account is saved, the redemption which user name was handed out, and the
  // refusal names the caller who tried, token #2.
  const std::vector<std::vector<std::string>> expected = {
      {"launch.requested", target,
       fmt::format("winbox, full account (routeros, #{} on device {}), role admin (API token #1)", id, device_)},
      {"launch.redeemed", target, fmt::format("winbox, full account (routeros, #{}, user admin), role admin (API token #1)", id)},
      {"launch.requested", target,
       fmt::format("winbox, full account (routeros, #{} on device {}), role admin (API token #1)", id, device_)},
      {"launch.refused", fmt::format("device {}", device_), "a ticket issued to another caller (API token #2)"},
  };
  std::vector<std::vector<std::string>> written;
  for (const auto& r : audit_rows(daemon_, "launch.")) written.push_back({r.action, r.target, r.detail});
  EXPECT_EQ(written, expected);
  for (const auto& row : audit_rows(daemon_)) EXPECT_EQ(row.detail.find(kLaunchSecret), std::string::npos);
  // The ticket's own text is kept out of the log too, not just the password.
  for (const auto& line : log_.messages(spdlog::level::info)) {
    EXPECT_EQ(line.find(kLaunchSecret), std::string::npos) << line;
    EXPECT_EQ(line.find(text), std::string::npos) << line;
  }
}

// A ticket belongs to the very session or token that asked for it.
TEST_F(Launch, OnlyTheIssuingSessionRedeemsItsTicket) {
  // A password is needed here so that sam can sign in twice and hold two separate sessions.
  pelmo_test::add_account(daemon_, "sam", "admin", std::string("correct horse battery"));
  const std::string first = pelmo_test::sign_in(daemon_, "sam", "correct horse battery");
  const std::string second = pelmo_test::sign_in(daemon_, "sam", "correct horse battery");
  const std::string token = second_token(first);
  struct Case {
    std::string redeemer;
    int status;
  };
  // The second session and the token are both sam's, and the token was even made from the first
  // session, yet each is refused like a stranger.
  const Case cases[] = {{second, 403}, {token, 403}, {admin_, 403}, {first, 200}};
  for (const auto& c : cases) {
    // Every case takes a new ticket, because a refused attempt uses up the one it was given.
    auto answer = redeem(c.redeemer, ticket(first));
    EXPECT_EQ(answer.status, c.status) << answer.body;
  }
  EXPECT_EQ(audit_rows(daemon_, "launch.refused").size(), 3u);
}

TEST_F(Launch, ATicketLivesThirtySecondsAndALaterIssueDropsIt) {
  save_account(daemon_, admin_, "device", device_, "routeros", "full", "admin", kLaunchSecret);
  struct Case {
    double redeemed_at;
    bool issue_between;
    int status;
  };
  // At exactly 30 seconds the ticket still works. At 31 it is still in the table, so the answer
  // can say that it expired. If another ticket is issued at 31, that sweeps the old one out, and
  // the answer becomes the general unknown one.
  const Case cases[] = {
      {30.0, false, 200},
      {31.0, false, 410},
      {31.0, true, 404},
  };
  for (const auto& c : cases) {
    // Back to zero, so that each ticket's age equals `redeemed_at`.
    at(0);
    const std::string text = ticket(admin_);
    at(c.redeemed_at);
    if (c.issue_between) ticket(admin_);
    auto answer = redeem(admin_, text);
    EXPECT_EQ(answer.status, c.status) << c.redeemed_at << " " << c.issue_between;
    if (c.status == 410) {
      EXPECT_EQ(answer.body, error_body("This launch ticket expired. Try the launch again."));
    }
    // Gone after each case, whether it was granted, found expired or already swept.
    EXPECT_EQ(redeem(admin_, text).body, kUnknown);
  }
  // Another caller's expired ticket is refused as another caller's.
  at(0);
  const std::string text = ticket(admin_);
  at(40);
  // The answer is 403 and not 410, so ownership is checked before age and a stranger doesn't learn
  // that the ticket ran out.
  EXPECT_EQ(redeem(viewer_, text).status, 403);
}

TEST_F(Launch, RedemptionReadsTheDeviceTheAccountAndTheRoleAfresh) {
  const auto ann = *pelmo_test::query_integer(daemon_, "SELECT id FROM users WHERE username = 'ann'");
  // A second administrator, since ann could not give herself the role back once she is a viewer.
  const auto boss = pelmo_test::token_for(daemon_, "boss", "admin");
  const auto full = save_account(daemon_, admin_, "device", device_, "routeros", "full", "admin", kLaunchSecret);

  // Changed in place: the current user name and password.
  std::string text = ticket(admin_);
  // Same scope, kind and access, so the saved account is overwritten and keeps its id; the ticket
  // still finds it, and the deletion below uses that id.
  save_account(daemon_, admin_, "device", device_, "routeros", "full", "renamed", "new pass");
  auto changed = json::parse(redeem(admin_, text).body);
  EXPECT_EQ(changed["username"], "renamed");
  EXPECT_EQ(changed["password"], "new pass");

  // The administrator made a viewer meanwhile.
  text = ticket(admin_);
  ASSERT_EQ(call(daemon_, "PUT", fmt::format("/api/admin/users/{}", ann), boss, R"({"role":"viewer"})").status, 200);
  // The ticket was issued for the full account while ann was an administrator. Her role is read
  // again now, and a viewer may not use it.
  auto demoted = redeem(admin_, text);
  EXPECT_EQ(demoted.status, 403);
  EXPECT_EQ(demoted.body, error_body("Your role no longer allows this account."));
  auto refused = audit_rows(daemon_, "launch.refused");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].detail, "full account no longer allowed for role viewer (API token #1)");
  // The remaining steps need ann's administrator rights again.
  ASSERT_EQ(call(daemon_, "PUT", fmt::format("/api/admin/users/{}", ann), boss, R"({"role":"admin"})").status, 200);

  // The account deleted, then the device.
  text = ticket(admin_);
  ASSERT_EQ(call(daemon_, "DELETE", fmt::format("/api/admin/credentials/{}", full), admin_).status, 204);
  // The ticket stays tied to the account it was issued for. Once that is gone the launch stops
  // with a conflict and does not turn into a grant without an account.
  auto removed = redeem(admin_, text);
  EXPECT_EQ(removed.status, 409);
  EXPECT_EQ(removed.body, error_body("The saved account was removed since the launch began."));
  // With the account deleted this ticket promises none, so what fails next is the missing device.
  text = ticket(admin_);
  ASSERT_EQ(call(daemon_, "DELETE", fmt::format("/api/devices/{}", device_), admin_).status, 204);
  auto gone = redeem(admin_, text);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, error_body(fmt::format("no device {}", device_)));
}

TEST_F(Launch, ASealedSecretThatDoesNotBelongIsNotHandedOut) {
  const auto full = save_account(daemon_, admin_, "device", device_, "routeros", "full", "admin", kLaunchSecret);
  const auto read = save_account(daemon_, admin_, "device", device_, "routeros", "read", "monitor", "other");
  {
    // The inner block lets go of the store's lock before the redemption, which needs the store as
    // well.
    auto db = daemon_.state().store->lock();
    // Puts the read account's sealed secret into the full account's row. It was sealed with the
    // right key, but for another record, so opening it must fail instead of handing out the wrong
    // password.
    ASSERT_TRUE((*db)->execute_batch(fmt::format("UPDATE device_credentials SET secret_enc = (SELECT secret_enc FROM "
                                                 "device_credentials WHERE id = {}) WHERE id = {}",
                                                 read, full)));
  }
  auto answer = redeem(admin_, ticket(admin_));
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, error_body("the stored secret does not open with this key and record"));
  // A grant that failed must not be recorded as redeemed.
  EXPECT_TRUE(audit_rows(daemon_, "launch.redeemed").empty());
}

TEST_F(Launch, RequestsForNoDeviceOrAnotherPurposeIssueNothing) {
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  // The purpose is matched exactly, in case and in spaces, unlike a ticket, which is trimmed.
  const Case cases[] = {
      {launch_body(device_, "WinBox"), 400, error_body("The purpose is winbox or web.")},
      {launch_body(device_, " web"), 400, error_body("The purpose is winbox or web.")},
      {launch_body(4000, "web"), 404, error_body("no device 4000")},
  };
  for (const auto& c : cases) {
    auto answer = call(clocked_.http(), "POST", "/api/launch", viewer_, c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(answer.body, c.answer) << c.body;
  }
  // A missing field is answered with 422, a field with a value that is not allowed with 400.
  EXPECT_EQ(call(clocked_.http(), "POST", "/api/launch", viewer_, R"({"purpose":"web"})").status, 422);
  EXPECT_EQ(call(clocked_.http(), "POST", "/api/launch/redeem", viewer_, R"({})").status, 422);
  EXPECT_TRUE(audit_rows(daemon_, "launch.").empty());
  // Looks into the shared table itself, which proves that no refused request left a ticket behind.
  // The lock is held to the end of the test, so no request may follow it.
  auto tickets = daemon_.state().access->tickets.lock();
  ASSERT_TRUE(tickets);
  EXPECT_TRUE((*tickets)->empty());
}

// With the vault closed the ticket promises no account, and its grant has none.
TEST(LaunchWithTheVaultClosed, TheGrantCarriesNoAccount) {
  // Must come before the daemon starts, so that no vault key can reach it through a credentials
  // directory set in the environment.
  unsetenv("CREDENTIALS_DIRECTORY");
  pelmo_test::DaemonServer daemon({.accounts = true});
  const auto admin = pelmo_test::token_for(daemon, "ann", "admin");
  const auto device = pelmo_test::add_device(daemon, admin, "core-sw", "127.0.0.7");
  {
    auto db = daemon.state().store->lock();
    // The row goes in by SQL, because without a key there is nothing to seal a secret with. Its
    // content doesn't matter, since the grant carries no password.
    ASSERT_TRUE((*db)->execute_batch(fmt::format(
        "INSERT INTO device_credentials (scope_kind, scope_id, kind, access, username, secret_enc, created_at, "
        "updated_at) VALUES ('device', {}, 'web', 'read', 'admin', x'01', 1, 1)",
        device)));
  }
  // The vault note appears just where an account would have been chosen. A web account doesn't
  // serve WinBox, so that purpose still says that none is saved.
  EXPECT_EQ(options_of(call(daemon, "GET", fmt::format("/api/launch/options?device={}", device), admin)),
            (std::vector<std::vector<json>>{{"winbox", kNull, kNoAccountWinbox}, {"web", kNull, kVaultNote}}));
  // A closed vault doesn't stop the launch: the ticket is issued and redeemed as usual, and the
  // user signs in by hand.
  auto issued = call(daemon, "POST", "/api/launch", admin, launch_body(device, "web"));
  ASSERT_EQ(issued.status, 200) << issued.body;
  auto body = json::parse(issued.body);
  EXPECT_TRUE(body["access"].is_null());
  EXPECT_TRUE(body["kind"].is_null());
  EXPECT_EQ(body["note"], kVaultNote);
  auto granted = call(daemon, "POST", "/api/launch/redeem", admin, redeem_body(body["ticket"].get<std::string>()));
  ASSERT_EQ(granted.status, 200) << granted.body;
  auto grant = json::parse(granted.body);
  for (const auto* key : {"access", "kind", "username", "password"}) EXPECT_TRUE(grant[key].is_null()) << key;
  auto redeemed = audit_rows(daemon, "launch.redeemed");
  ASSERT_EQ(redeemed.size(), 1u);
  EXPECT_EQ(redeemed[0].detail, "web, no saved account, role admin (API token #1)");
}

// The loopback-only engine: the page and the desktop shell are both the local caller.
TEST(LaunchOnTheLocalEngine, ThePageAndTheDesktopAreTheSameCaller) {
  // Started without accounts, so the calls below carry no token at all.
  pelmo_test::DaemonServer daemon;
  const auto device = pelmo_test::add_device(daemon, {}, "core-sw", "127.0.0.7");
  save_account(daemon, {}, "device", device, "routeros", "read", "monitor", kLaunchSecret);
  auto issued = call(daemon, "POST", "/api/launch", {}, launch_body(device, "winbox"));
  ASSERT_EQ(issued.status, 200) << issued.body;
  EXPECT_EQ(json::parse(issued.body)["access"], "read");
  // Neither call names a user, yet the issuer's check passes because both count as the same local
  // caller. The page can ask for the ticket and the desktop shell redeem it.
  auto granted = call(daemon, "POST", "/api/launch/redeem", {},
                      redeem_body(json::parse(issued.body)["ticket"].get<std::string>()));
  ASSERT_EQ(granted.status, 200) << granted.body;
  EXPECT_EQ(json::parse(granted.body)["password"], kLaunchSecret);
}

}  // namespace
