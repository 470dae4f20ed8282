// The status feed the stream sessions share: one encoding per previous
// snapshot and published snapshot, the same text for every session that saw
// the same previous snapshot, its own for one that lagged, nothing when the
// engine has published nothing new; and the status messages it is given to
// encode (a full first one, deltas, none when nothing changed).
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/stream/status.h"
#include "state/status_feed.h"

namespace {

using nlohmann::json;
using pelmo_core::engine::DeviceStatus;
using pelmo_core::engine::EngineHandle;
using pelmo_core::engine::StatusBoard;
using pelmod::server::StatusFeed;

DeviceStatus device(std::uint32_t id, std::uint64_t received) {
  DeviceStatus s;
  s.id = id;
  s.received = received;
  return s;
}

struct Rig {
  std::shared_ptr<StatusBoard> board = std::make_shared<StatusBoard>();
  EngineHandle engine = [this] {
    EngineHandle e;
    e.status = board;
    return e;
  }();
  StatusFeed feed;
  int encodings = 0;
  StatusFeed::Encode encode = [this](const std::vector<DeviceStatus>* told, const std::vector<DeviceStatus>& now) {
    ++encodings;
    return pelmod::api::status_update(told, now, 1700000000);
  };
};

TEST(StatusFeed, SessionsThatSawTheSameSnapshotShareOneText) {
  Rig rig;
  rig.board->replace({device(1, 5), device(2, 5)});
  auto a = rig.feed.next(rig.engine, nullptr, rig.encode);
  auto b = rig.feed.next(rig.engine, nullptr, rig.encode);
  ASSERT_TRUE(a.text);
  EXPECT_EQ(a.text, b.text) << "one shared buffer";
  EXPECT_EQ(rig.encodings, 1);
  EXPECT_EQ(json::parse(*a.text)["full"], true);
  EXPECT_EQ(json::parse(*a.text)["devices"].size(), 2U);

  // Nothing published since: nothing to send, nothing encoded.
  auto same = rig.feed.next(rig.engine, a.now, rig.encode);
  EXPECT_FALSE(same.text);
  EXPECT_EQ(same.now, a.now);
  EXPECT_EQ(rig.encodings, 1);

  // A new snapshot: device 2 answered, device 1 is gone; one delta for both sessions.
  rig.board->replace({device(2, 6), device(3, 1)});
  auto delta_a = rig.feed.next(rig.engine, a.now, rig.encode);
  auto delta_b = rig.feed.next(rig.engine, b.now, rig.encode);
  ASSERT_TRUE(delta_a.text);
  EXPECT_EQ(delta_a.text, delta_b.text);
  EXPECT_EQ(rig.encodings, 2);
  const json d = json::parse(*delta_a.text);
  EXPECT_EQ(d["full"], false);
  EXPECT_EQ(d["removed"], json::array({1}));
  ASSERT_EQ(d["devices"].size(), 2U);
  EXPECT_EQ(d["devices"][0]["id"], 2);
  EXPECT_EQ(d["devices"][1]["id"], 3);
}

TEST(StatusFeed, ALaggedSessionGetsTheDeltaFromItsOwnSnapshot) {
  Rig rig;
  rig.board->replace({device(1, 1), device(2, 1)});
  auto old = rig.feed.next(rig.engine, nullptr, rig.encode);
  rig.board->replace({device(1, 2), device(2, 1)});
  auto current = rig.feed.next(rig.engine, old.now, rig.encode);
  rig.board->replace({device(1, 2), device(2, 1), device(4, 1)});
  // One session kept up, one skipped the middle snapshot.
  auto kept_up = rig.feed.next(rig.engine, current.now, rig.encode);
  auto lagged = rig.feed.next(rig.engine, old.now, rig.encode);
  ASSERT_TRUE(kept_up.text && lagged.text);
  EXPECT_NE(kept_up.text, lagged.text);
  EXPECT_EQ(kept_up.now, lagged.now);
  auto ids = [](const json& m) {
    std::vector<int> out;
    for (const auto& d : m["devices"]) out.push_back(d["id"].get<int>());
    return out;
  };
  EXPECT_EQ(ids(json::parse(*kept_up.text)), std::vector<int>{4});
  EXPECT_EQ(ids(json::parse(*lagged.text)), (std::vector<int>{1, 4}));

  // A snapshot in which no fingerprint changed brings the client forward with nothing to send.
  rig.board->replace({device(1, 2), device(2, 1), device(4, 1)});
  auto quiet = rig.feed.next(rig.engine, kept_up.now, rig.encode);
  EXPECT_FALSE(quiet.text);
  EXPECT_NE(quiet.now, kept_up.now);
}

TEST(StatusFeed, TheFirstMessageIsFullEvenOfAnEmptySnapshot) {
  Rig rig;
  auto first = rig.feed.next(rig.engine, nullptr, rig.encode);
  ASSERT_TRUE(first.text);
  EXPECT_EQ(*first.text, R"({"devices":[],"full":true,"now":1700000000,"removed":[],"type":"status"})");
  EXPECT_FALSE(rig.feed.next(rig.engine, first.now, rig.encode).text);
}

}  // namespace
