// The answer cache alone: an answer is built once per basis and key, shared
// by every request while its basis holds, built again when any part of the
// basis changes, and built once for requests that miss at the same time.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "api/answer_cache.h"

namespace {

using pelmod::api::AnswerBasis;
using pelmod::api::AnswerCache;
using pelmod::api::AnswerKey;
using pelmod::api::BuiltAnswer;
using pelmod::api::Response;
using pelmod::auth::Role;

int store_tag = 0;
int other_store_tag = 0;

AnswerBasis basis(std::uint64_t changes, std::shared_ptr<const void> status = nullptr, std::uint64_t orders = 0) {
  return AnswerBasis{&store_tag, changes, std::move(status), orders};
}

// A cache fed by a counting builder whose answers say which build made them.
struct Counted {
  AnswerCache cache;
  AnswerBasis now = basis(1);
  std::atomic<int> builds{0};
  std::uint16_t status = 200;

  Response ask(const AnswerKey& key = {1, 0, Role::Viewer}) {
    return cache.answer(key, [this] { return now; }, [this] {
      const int n = ++builds;
      Response r = Response::json(status, fmt::format("[{}]", n));
      return BuiltAnswer{now, std::move(r)};
    });
  }
};

std::string body_of(const Response& r) { return r.shared_body ? *r.shared_body : r.body; }

TEST(AnswerCache, KeptWhileItsBasisHoldsAndBuiltAgainWhenAnyPartChanges) {
  auto status = std::make_shared<int>(1);
  struct Case {
    const char* what;
    AnswerBasis next;
  };
  const Case cases[] = {
      {"a row changed", basis(3, status)},
      {"another connection", AnswerBasis{&other_store_tag, 2, status, 0}},
      {"a new status list", basis(2, std::make_shared<int>(1))},
      {"new sweep orders", basis(2, status, 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Counted t;
    t.now = basis(2, status);
    const Response first = t.ask();
    const Response second = t.ask();
    EXPECT_EQ(t.builds, 1);
    ASSERT_TRUE(first.shared_body);
    EXPECT_EQ(first.shared_body, second.shared_body);  // one body for both, not a copy
    EXPECT_EQ(*first.header("content-type"), "application/json");
    EXPECT_EQ(*second.header("content-type"), "application/json");
    t.now = c.next;
    EXPECT_EQ(body_of(t.ask()), "[2]");
    EXPECT_EQ(body_of(t.ask()), "[2]");
    EXPECT_EQ(t.builds, 2);
  }
}

TEST(AnswerCache, KeysAreApartAndOnlySuccessIsKept) {
  Counted t;
  EXPECT_EQ(body_of(t.ask({1, 0, Role::Admin})), "[1]");
  EXPECT_EQ(body_of(t.ask({1, 0, Role::Viewer})), "[2]");
  EXPECT_EQ(body_of(t.ask({2, 5, Role::Viewer})), "[3]");
  EXPECT_EQ(body_of(t.ask({2, 6, Role::Viewer})), "[4]");
  EXPECT_EQ(body_of(t.ask({1, 0, Role::Admin})), "[1]");
  EXPECT_EQ(body_of(t.ask({2, 5, Role::Viewer})), "[3]");

  Counted failing;
  failing.status = 404;
  const Response missing = failing.ask();
  EXPECT_EQ(missing.status, 404);
  EXPECT_FALSE(missing.shared_body);
  failing.ask();
  EXPECT_EQ(failing.builds, 2);
}

TEST(AnswerCache, RequestsThatMissTogetherWaitForOneBuild) {
  Counted t;
  constexpr int kRequests = 8;
  std::barrier start(kRequests);
  std::vector<std::string> bodies(kRequests);
  {
    std::vector<std::jthread> requests;
    for (int i = 0; i < kRequests; ++i) {
      requests.emplace_back([&, i] {
        start.arrive_and_wait();
        bodies[i] = body_of(t.ask());
      });
    }
  }
  EXPECT_EQ(t.builds, 1);
  for (const auto& body : bodies) EXPECT_EQ(body, "[1]");
}

TEST(AnswerCache, WaitersTakeABuildBegunAfterTheyCameThoughTheBasisMovedOn) {
  // Each build moves the basis on, as a status list replaced faster than the
  // answer is built: the requests waiting for a build must not each build.
  AnswerCache cache;
  std::atomic<std::uint64_t> changes{1};
  std::atomic<int> looks{0};  // calls of current(): each request looks before it waits
  std::atomic<int> builds{0};
  constexpr int kLater = 7;
  auto ask = [&] {
    return body_of(cache.answer(
        {1, 0, Role::Viewer},
        [&] {
          ++looks;
          return basis(changes.load());
        },
        [&] {
          const int n = ++builds;
          // The first build lasts until every later request has come (and looked twice itself).
          if (n == 1) {
            while (looks.load() < 2 + kLater) std::this_thread::yield();
          }
          BuiltAnswer built{basis(changes.load()), Response::json(200, fmt::format("[{}]", n))};
          ++changes;
          return built;
        }));
  };
  std::string first;
  std::vector<std::string> later(kLater);
  {
    std::jthread earliest([&] { first = ask(); });
    while (builds.load() == 0) std::this_thread::yield();
    std::vector<std::jthread> requests;
    for (int i = 0; i < kLater; ++i) requests.emplace_back([&, i] { later[i] = ask(); });
  }
  // The first build began before the later requests came: one more build
  // serves them all.
  EXPECT_EQ(first, "[1]");
  EXPECT_EQ(builds.load(), 2);
  for (const auto& body : later) EXPECT_EQ(body, "[2]");
}

}  // namespace
