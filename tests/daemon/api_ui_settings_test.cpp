// The shared UI labels on the real daemon: defaults, trimming, the length and
// line rules, and that a refused second label keeps the first.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api_calls.h"
#include "daemon_server.h"
#include "store/events_settings.h"

namespace {

using pelmo_test::api_call;
using pelmo_test::DaemonServer;
using pelmo_test::HttpAnswer;

// Each test sends label changes to a daemon of its own and judges them by the answer, by the
// broadcasts a subscriber receives, and by a later GET. Bodies are compared as text, so key order
// and spacing count. The table test keeps one daemon for all its rows, which makes their order
// part of the test.
const std::string kUiSettingsChanged = R"({"devices":false,"maps":true,"type":"changed"})";
const std::string kRefused = R"({"error":"a label is at most 32 characters on one line"})";

// Doubled braces are fmt's escape for literal ones. The labels go in unescaped, so pass only text
// that needs no JSON escaping.
std::string labels(std::string_view regions, std::string_view sites) {
  return fmt::format(R"({{"regions_label":"{}","sites_label":"{}"}})", regions, sites);
}

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(ApiUiSettings, AFreshStoreAnswersTheDefaults) {
  DaemonServer daemon;
  HttpAnswer a = api_call(daemon, "GET", "/api/ui-settings");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, labels("Regions", "Sites"));
  EXPECT_EQ(*a.header("content-type"), "application/json");
}

TEST(ApiUiSettings, LabelsAreTrimmedCheckedAndStored) {
  DaemonServer daemon;
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  // Each row starts from the labels the rows before it left. A missing or null label is kept: the
  // third row sets "Places" and still answers "Areas". A label of blanks brings the default back,
  // as the fourth row does with "Sites". The limit counts characters, not bytes: 32 of "ж" pass at
  // 64 bytes in UTF-8, while 33 of "a" are refused.
  const std::vector<Case> cases = {
      {"{}", 200, labels("Regions", "Sites")},
      {R"({"regions_label":"  Areas  "})", 200, labels("Areas", "Sites")},
      {R"({"regions_label":null,"sites_label":"Places"})", 200, labels("Areas", "Places")},
      {R"({"sites_label":"   "})", 200, labels("Areas", "Sites")},
      {R"({"regions_label":")" + repeat("a", 32) + "\"}", 200, labels(repeat("a", 32), "Sites")},
      {R"({"regions_label":")" + repeat("ж", 32) + "\"}", 200, labels(repeat("ж", 32), "Sites")},
      {R"({"regions_label":"\u00a0Zones\u3000"})", 200, labels("Zones", "Sites")},
      {R"({"regions_label":")" + repeat("a", 33) + "\"}", 400, kRefused},
      {R"({"regions_label":"a\nb"})", 400, kRefused},
      {R"({"regions_label":"a\tb"})", 400, kRefused},
      {R"({"regions_label":"a\u0085b"})", 400, kRefused},
      {R"({"regions_label":5})", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: integer `5`, expected a string"},
  };
  for (const Case& c : cases) {
    // Subscribing afresh before each request makes the count below cover this row alone.
    auto rx = daemon.state().events.subscribe();
    HttpAnswer a = api_call(daemon, "PUT", "/api/ui-settings", c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " -> " << a.body;
    // A prefix is enough, so an error text may run on past the part given in the table.
    EXPECT_TRUE(a.body.starts_with(c.answer)) << c.body << "\n got: " << a.body << "\n want: " << c.answer;
    // Every accepted request sends one message, even "{}", which changes nothing.
    EXPECT_EQ(pelmo_test::take_messages(rx).size(), c.status == 200 ? 1U : 0U) << c.body;
  }
  // The refused rows at the end left the last accepted labels in place.
  EXPECT_EQ(api_call(daemon, "GET", "/api/ui-settings").body, labels("Zones", "Sites"));
  auto db = daemon.state().store->lock();
  // The blank label stays in the store as a setting of its own; the default is put in when labels
  // are answered.
  EXPECT_EQ(*pelmo_core::store::get_setting(**db, "ui.sites_label"), std::optional<std::string>(""));
}

TEST(ApiUiSettings, ARefusedSitesLabelKeepsTheNewRegionsLabel) {
  DaemonServer daemon;
  // Neither label is a default, so a kept value can be told from a reset one.
  ASSERT_EQ(api_call(daemon, "PUT", "/api/ui-settings", labels("Old", "Towns")).status, 200);
  auto rx = daemon.state().events.subscribe();
  HttpAnswer a = api_call(daemon, "PUT", "/api/ui-settings", labels("Areas", repeat("s", 40)));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, kRefused);
  EXPECT_TRUE(pelmo_test::take_messages(rx).empty());
  // The regions label was stored before the 40-character sites label was refused, so the 400 does
  // not undo it.
  EXPECT_EQ(api_call(daemon, "GET", "/api/ui-settings").body, labels("Areas", "Towns"));
}

}  // namespace
