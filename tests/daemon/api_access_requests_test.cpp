// The request records of the account, credential and launch routes: what each
// reader accepts, what an absent member or a null becomes, and the refusals.
#include <gtest/gtest.h>

#include <string>

#include "access/requests.h"
#include "json/bind.h"

namespace {

namespace api = pelmod::api;
namespace access = pelmod::access;
using pelmo_core::json::read;

// Reads text as T, expects that to fail, and returns the error message for comparison.
template <class T>
std::string refusal(std::string_view text) {
  auto r = read<T>(text);
  EXPECT_FALSE(r) << text;
  // The expectation above does not stop the test, so an accepted text must still return something.
  // The empty string then fails the caller's comparison too.
  return r ? std::string() : r.error().message;
}

TEST(AccessRequests, AbsentMembersTakeTheirDefaults) {
  auto login = read<access::LoginBody>(R"({"username":"ann","password":"pw"})");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->client, "");
  // The JSON member is called new, while the field it fills is new_password.
  auto own = read<access::OwnPassword>(R"({"new":"x"})");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->current, "");
  EXPECT_EQ(own->new_password, "x");
  // For the user id, leaving the member out and writing null mean the same.
  for (std::string_view text : {"{}", R"({"user_id":null})"}) {
    auto token = read<access::NewToken>(text);
    ASSERT_TRUE(token) << text;
    EXPECT_EQ(token->name, "");
    EXPECT_FALSE(token->user_id);
  }
  // An empty change is accepted and leaves all three fields unset, so a caller can tell which ones
  // were given.
  auto change = read<access::UserChange>("{}");
  ASSERT_TRUE(change);
  EXPECT_FALSE(change->role || change->disabled || change->password);
  auto user = read<access::NewUser>(R"({"username":"ann","role":"admin","password":null})");
  ASSERT_TRUE(user);
  EXPECT_FALSE(user->password);
  // A record may also come as an array, its values taken in member order. The secret is last and
  // optional, so five values are enough.
  auto cred = read<access::CredInput>(R"(["device",3,"routeros","full","admin"])");
  ASSERT_TRUE(cred);
  EXPECT_EQ(cred->scope_id, 3u);
  EXPECT_FALSE(cred->secret);
  // Members the record does not know are skipped, whatever they hold.
  auto launch = read<access::LaunchRequest>(R"({"device_id":12,"purpose":"winbox","other":[1]})");
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->device_id, 12u);
}

TEST(AccessRequests, RefusalsNameTheMemberOrTheShape) {
  EXPECT_EQ(refusal<access::LoginBody>(R"({"username":"ann"})"), "missing field `password`");
  EXPECT_EQ(refusal<access::LoginBody>(R"({"username":"ann","password":null})"), "invalid type: null, expected a string");
  EXPECT_EQ(refusal<access::OwnPassword>(R"({"current":"x"})"), "missing field `new`");
  // The array form is stricter here: current may be left out of an object, but a single value in
  // an array is refused for its length.
  EXPECT_EQ(refusal<access::OwnPassword>(R"(["x"])"), "invalid length 1, expected struct OwnPassword with 2 elements");
  // The name has a default only when it is absent; an explicit null is refused, unlike for the
  // user id.
  EXPECT_EQ(refusal<access::NewToken>(R"({"name":null})"), "invalid type: null, expected a string");
  EXPECT_EQ(refusal<access::NewToken>(R"({"user_id":-1})"), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(refusal<access::NewUser>(R"({"username":"ann"})"), "missing field `role`");
  // Numbers in quotes are not converted.
  EXPECT_EQ(refusal<access::CredInput>(R"({"scope_kind":"device","scope_id":"3","kind":"web","access":"read","username":"u"})"),
            "invalid type: string \"3\", expected u32");
  EXPECT_EQ(refusal<access::LaunchRequest>(R"({"device_id":-4,"purpose":"web"})"),
            "invalid value: integer `-4`, expected u32");
  EXPECT_EQ(refusal<access::Redeem>("[]"), "invalid length 0, expected struct Redeem with 1 element");
  // A repeated member is an error, so neither value silently wins.
  EXPECT_EQ(refusal<access::Redeem>(R"({"ticket":"a","ticket":"b"})"), "duplicate field `ticket`");
}

TEST(AccessRequests, TheScopeQuery) {
  // Builds a request that carries only a query string, or none at all, and runs the reader on it.
  auto query = [](std::optional<std::string> text) {
    api::Request request;
    request.query = std::move(text);
    return access::scope_query(request);
  };
  auto none = query(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->device || none->map);
  // Unknown parameters are ignored, and the one that is known is still read.
  auto device = query("device=12&colour=red");
  ASSERT_TRUE(device);
  EXPECT_EQ(device->device, 12u);
  EXPECT_FALSE(device->map);
  struct Case {
    std::string text;
    std::string body;
  };
  // An empty value is refused and not taken as absent. The number in the map case is 2 to the
  // power of 32, one more than 32 bits can hold.
  const Case refused[] = {
      {"device=", "device: cannot parse integer from empty string"},
      {"device=abc", "device: invalid digit found in string"},
      {"map=4294967296", "map: number too large to fit in target type"},
      {"device=1&device=2", "duplicate field `device`"},
  };
  for (const auto& c : refused) {
    auto r = query(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().status, 400);
    // The body sent to the client puts a fixed text before the reason, so both parts are compared.
    EXPECT_EQ(r.error().into_response().body, "Failed to deserialize query string: " + c.body);
  }
}

}  // namespace
