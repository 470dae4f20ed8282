// The connect page's test of a server, against the real daemon on loopback:
// plain, with accounts and over TLS through the tunnel.
#include "client/probe.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "accounts.h"
#include "daemon_server.h"
#include "desktop_env.h"
#include "fake_http_server.h"
#include "json/reader.h"
#include "log_capture.h"
#include "state/app_state.h"
#include "tls/material.h"

namespace pelmo_desktop {
namespace {

namespace json = pelmo_core::json;
using pelmo_desktop_test::DesktopHome;
using pelmo_desktop_test::run_on_shell;
using pelmo_test::DaemonServer;

// The full text for a refused token, compared word for word by the tests below.
constexpr char k401[] =
    "The server answered but did not accept this token. Make a token in Pelmo (your account > API tokens) or with "
    "\"pelmo token create\" on the server.";

std::string http_address(DaemonServer& daemon) { return fmt::format("http://127.0.0.1:{}", daemon.http().port); }

// Runs the asynchronous probe to its end and returns the result, so the tests can be written as
// plain calls. The defaults stand for a probe by token: no user name, an empty password and no
// pinned certificate.
std::expected<ProbeReport, std::string> run_probe(std::string api, std::string token,
                                                  std::optional<std::string> user = std::nullopt,
                                                  std::string password = {},
                                                  std::optional<std::string> pin = std::nullopt) {
  return run_on_shell(probe(std::move(api), std::move(token), std::move(user),
                            pelmo_core::SecretText(std::move(password)), std::move(pin)));
}

TEST(Probe, TheReportTakesOnlyMembersOfTheirKind) {
  pelmo_desktop_test::DesktopHome home;
  // The report is put together from two answers: the first gives version, devices and uptime, the
  // second the account, nested under "user".
  EXPECT_EQ(probe_report(json::parse(R"({"version":"1.2","devices":3,"uptime_s":9})").value(),
                         json::parse(R"({"user":{"username":"ana","role":"admin"}})").value()),
            (ProbeReport{"1.2", 3, 9, "ana", "admin"}));
  // Neither -1 nor 2.5 is a whole number from zero up, so both become 0. A missing version becomes
  // "?", and a missing account leaves name and role empty.
  EXPECT_EQ(probe_report(json::parse(R"({"devices":-1,"uptime_s":2.5})").value(), json::Value()),
            (ProbeReport{"?", 0, 0, "", ""}));
  // Wrong shapes are tolerated as well: an array in place of the status object, and a string where
  // the user object belongs.
  EXPECT_EQ(probe_report(json::parse(R"([1,2])").value(), json::parse(R"({"user":"ana"})").value()),
            (ProbeReport{"?", 0, 0, "", ""}));
  // Values are not converted: the number 5 is no version, and the string "3" is no device count.
  EXPECT_EQ(probe_report(json::parse(R"({"version":5,"devices":"3"})").value(),
                         json::parse(R"({"user":{"username":1,"role":null}})").value()),
            (ProbeReport{"?", 0, 0, "", ""}));
  // The JSON is flat, unlike the daemon's answer: "user" holds the name itself, with "role" beside
  // it. The comparison is on text, so the member order is fixed too.
  EXPECT_EQ(probe_report_json(ProbeReport{"0.3.0", 2, 17, "ana", "viewer"}),
            R"({"version":"0.3.0","devices":2,"uptime_s":17,"user":"ana","role":"viewer"})");
}

TEST(Probe, APlainDaemonWithoutAccounts) {
  DesktopHome home;
  DaemonServer daemon;
  pelmo_test::LogCapture log("pelmo_desktop");
  // The three trailing slashes must be stripped before a request path is added. The empty token is
  // enough because this daemon has no accounts.
  auto report = run_probe(http_address(daemon) + "///", "");
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->version, "0.3.0");
  EXPECT_EQ(report->devices, 0u);
  EXPECT_TRUE(log.messages(spdlog::level::trace).empty());
  // A probe just tests an address; it must not leave a settings file behind.
  EXPECT_FALSE(std::filesystem::exists(home.settings_file()));
}

TEST(Probe, WithATokenTheAdmittedAccountIsReported) {
  DesktopHome home;
  DaemonServer daemon(DaemonServer::Options{.accounts = true});
  const std::string token = pelmo_test::token_for(daemon, "bot", "admin");
  auto report = run_probe(http_address(daemon), token);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->user, "bot");
  EXPECT_EQ(report->role, "admin");
  // No token, or an unknown one, is refused by the status request.
  EXPECT_EQ(run_probe(http_address(daemon), ""), std::unexpected(std::string(k401)));
  // An unknown token gets the same text as no token at all.
  EXPECT_EQ(run_probe(http_address(daemon), "pk_unknown"), std::unexpected(std::string(k401)));
}

TEST(Probe, WithAUserNameATemporarySessionIsOpenedAndClosed) {
  DesktopHome home;
  DaemonServer daemon(DaemonServer::Options{.accounts = true});
  pelmo_test::add_account(daemon, "ana", "admin", std::string("a good password"));
  // The token given here is not a real one, so the success shows that a user name takes precedence
  // over it. The blanks and the tab around the name are trimmed before signing in.
  auto report = run_probe(http_address(daemon), "ignored", std::string("  ana \t"), "a good password");
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->user, "ana");
  EXPECT_EQ(report->role, "admin");
  std::vector<std::string> actions;
  for (const auto& row : pelmo_test::audit_rows(daemon, "auth.")) actions.push_back(row.action);
  // The audit log shows the sign-in followed by a sign-out, in that order.
  EXPECT_EQ(actions, (std::vector<std::string>{"auth.login", "auth.logout"}));
  // The session opened for the probe must be gone from the daemon afterwards, or each test of a
  // server would leave one behind.
  EXPECT_EQ(pelmo_test::query_count(daemon, "SELECT COUNT(*) FROM sessions"), 0);

  // A refused sign-in sends nothing more.
  auto wrong = run_probe(http_address(daemon), "", std::string("ana"), "wrong");
  ASSERT_FALSE(wrong);
  EXPECT_FALSE(wrong.error().empty());
  actions.clear();
  for (const auto& row : pelmo_test::audit_rows(daemon, "auth.")) actions.push_back(row.action);
  // The rows add up over the test: two from the successful probe and one from the refused sign-in.
  // A sign-out or further attempt after the refusal would make it four.
  EXPECT_EQ(actions.size(), 3u);
  // A user name of blanks is none: the token is used.
  EXPECT_EQ(run_probe(http_address(daemon), "", std::string("   ")), std::unexpected(std::string(k401)));
}

TEST(Probe, TheDispatchersBodyAnswersTheReportAsJson) {
  pelmo_desktop_test::DesktopHome home;
  DaemonServer daemon(DaemonServer::Options{.accounts = true});
  pelmo_test::add_account(daemon, "ana", "admin", std::string("a good password"));
  // The members are given in the same order as run_probe takes them: address, token, user name,
  // password, pin.
  ServerArgs args{http_address(daemon), "", std::string("ana"), pelmo_core::SecretText(std::string("a good password")),
                  std::nullopt};
  auto reply = run_on_shell(probe_command(std::move(args)));
  ASSERT_TRUE(reply) << reply.error().to_string();
  auto value = json::parse(*reply);
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)["user"], json::Value("ana"));
  // Exactly the five members of the report, so an extra one would be noticed.
  EXPECT_EQ(value->as_object()->size(), 5u);
}

TEST(Probe, SigningInToADaemonWithoutAccountsIsRefusedWithItsOwnText) {
  DesktopHome home;
  DaemonServer daemon;
  // The same daemon answers a probe without a user name. Giving one makes the probe sign in first,
  // and the daemon's refusal is passed on as it is.
  auto report = run_probe(http_address(daemon), "", std::string("ana"), "pw");
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), "This engine has no accounts: it answers only on this computer.");
}

TEST(Probe, AddressesThatFailBeforeAnythingIsSent) {
  DesktopHome home;
  EXPECT_EQ(run_probe("ftp://127.0.0.1", ""),
            std::unexpected(std::string("The address must start with http:// or https://")));
  // An https address without a pin is turned down before connecting. Otherwise port 1 would lead
  // to a message about the connection instead.
  EXPECT_EQ(run_probe("https://127.0.0.1:1", ""), std::unexpected(std::string("Trust the server's certificate first.")));
  // Nothing listens on this port, so the connection itself fails. The message shows host and port
  // without the scheme and the extra slashes.
  const std::uint16_t closed = pelmo_desktop_test::closed_port();
  EXPECT_EQ(run_probe(fmt::format("http://127.0.0.1:{}//", closed), ""),
            std::unexpected(fmt::format("Nothing answered at 127.0.0.1:{}: the port is closed or a firewall blocks it.",
                                        closed)));
}

TEST(Probe, AServerThatIsNoDaemon) {
  DesktopHome home;
  // Answers with a 404 page in HTML, as some other device at the address might.
  pelmo_desktop_test::FakeHttpServer router(
      pelmo_desktop_test::FakeHttpServer::response(404, "<html>router</html>", "text/html"));
  auto report = run_probe(router.base(), "");
  EXPECT_EQ(report, std::unexpected(fmt::format(
                        "The server at 127.0.0.1:{} answered with HTTP 404; it may not be a Pelmo daemon.", router.port())));
}

TEST(Probe, AnHttpsDaemonThroughTheTunnelWithItsPin) {
  DesktopHome home;
  DaemonServer daemon(DaemonServer::Options{.tls = true, .accounts = true});
  pelmo_test::add_account(daemon, "ana", "viewer", std::string("a good password"));
  const std::string token = pelmo_test::token_for(daemon, "bot", "admin");
  const std::string address = fmt::format("https://127.0.0.1:{}", daemon.https()->port);
  // The pin is the fingerprint of the daemon's own certificate, which is what the tunnel has to
  // find when it connects.
  const std::string pin = daemon.state().tls->fingerprint;
  auto report = run_probe(address + "/", token, std::nullopt, {}, pin);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->user, "bot");
  // Signing in goes through the same pinned tunnel. The role viewer shows that the answer is for
  // ana, since the token above belongs to an admin.
  auto signed_in = run_probe(address, "", std::string("ana"), "a good password", pin);
  ASSERT_TRUE(signed_in) << signed_in.error();
  EXPECT_EQ(signed_in->role, "viewer");

  // Sixty-four hex digits make a well-formed fingerprint, so it gets past the format check and
  // fails in the comparison with the certificate. The error shows the fingerprint the server
  // presented, not the one expected.
  const std::string other(64, 'A');
  EXPECT_EQ(run_probe(address, token, std::nullopt, {}, other),
            std::unexpected(fmt::format("127.0.0.1 presented certificate {}, which is not the one trusted for it.", pin)));
  // "zz" is not a fingerprint at all and gets a message of its own, so a mistyped pin is not
  // reported as a changed certificate.
  EXPECT_EQ(run_probe(address, token, std::nullopt, {}, std::string("zz")),
            std::unexpected(std::string("the trusted fingerprint is not valid")));
}

}  // namespace
}  // namespace pelmo_desktop
