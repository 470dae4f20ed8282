/*
 * Checks how map items and links are inserted, listed, restyled, moved and switched to backup.
 * Sizes follow one rule throughout: an insert stores font_px and lines as given, a read clamps
 * them, and a restyle writes the clamped values back. For that reason many tests compare the
 * returned record and the raw column separately. Restyling reads the row first, replaces the
 * fields the style names and rewrites the rest.
 */
#include <gtest/gtest.h>

#include "store/items_links.h"
#include "store_db.h"

namespace store = pelmo_core::store;
using pelmo_test::ok;
using pelmo_test::StoreDb;

namespace {

// The default sizes of 11 and 2 lie inside the clamping ranges, so a test meets clamping when it
// passes other sizes.
store::MapItemInput item_input(store::MapItemKind kind, std::string label = "", std::uint8_t font_px = 11,
                               std::uint8_t lines = 2) {
  store::MapItemInput input;
  input.kind = kind;
  input.label = std::move(label);
  input.x = 10.5;
  input.y = -3;
  input.font_px = font_px;
  input.lines = lines;
  return input;
}

}  // namespace

TEST(StoreItems, InsertWritesTheInputUnchanged) {
  StoreDb store;
  auto& db = store.db();
  // Font 2 and 0 lines are both below the readable minimum. The insert returns and stores them as
  // they are ("device", 2, 0 gives "device20"), and the later read lifts them to 6 and 1.
  auto input = item_input(store::MapItemKind::Device, "core", 2, 0);
  input.device_id = 5;
  input.color = "red";
  input.source_id = "i-1";
  auto item = ok(store::insert_map_item(db, 3, input));
  EXPECT_EQ(item, (store::MapItem{item.id, 3, store::MapItemKind::Device, 5, std::nullopt, "core", 10.5, -3, "i-1", 2,
                                  0, "red"}));
  EXPECT_EQ(store.text_of("SELECT kind || font_px || lines FROM map_items"), "device20");
  // Read back, the sizes come clamped.
  auto read = ok(store::get_map_item(db, item.id)).value();
  EXPECT_EQ(read.font_px, 6);
  EXPECT_EQ(read.lines, 1);
  EXPECT_EQ(ok(store::get_map_item(db, item.id + 1)), std::nullopt);

  for (auto kind : {store::MapItemKind::Submap, store::MapItemKind::Label}) ok(store::insert_map_item(db, 3, item_input(kind)));
  EXPECT_EQ(store.text_of("SELECT group_concat(kind, ' ') FROM (SELECT kind FROM map_items ORDER BY id)"), "device submap label");

  // The source_id "i-1" is refused on map 4 although its first use was on map 3, so it must be
  // unique across maps.
  auto twice = store::insert_map_item(db, 4, input);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().is_unique_violation());
}

TEST(StoreItems, ListingsGoByMapThenId) {
  StoreDb store;
  auto& db = store.db();
  const auto a = ok(store::insert_map_item(db, 2, item_input(store::MapItemKind::Label))).id;
  // This item goes to map 1 between two on map 2. Its id lies between theirs, so the full listing
  // b, a, c can come out just by sorting on the map first.
  const auto b = ok(store::insert_map_item(db, 1, item_input(store::MapItemKind::Label))).id;
  const auto c = ok(store::insert_map_item(db, 2, item_input(store::MapItemKind::Label))).id;
  const auto ids = [](const std::vector<store::MapItem>& items) {
    std::vector<store::Id32> out;
    for (const auto& i : items) out.push_back(i.id);
    return out;
  };
  EXPECT_EQ(ids(ok(store::list_map_items(db, 2))), (std::vector<store::Id32>{a, c}));
  EXPECT_EQ(ids(ok(store::list_all_map_items(db))), (std::vector<store::Id32>{b, a, c}));
  // A map without items, known or not, lists as empty rather than as an error.
  EXPECT_TRUE(ok(store::list_map_items(db, 9)).empty());
}

TEST(StoreItems, LabelLinesCountTextLines) {
  struct Case {
    const char* label;
    int lines;
  };
  // A final line break ends a line and does not start another, so "a\nb\nc\n" counts 3 and "\n\n"
  // counts 2. A blank line in the middle counts, an empty label still takes one line, and twelve
  // lines are capped at 9.
  const Case cases[] = {
      {"", 1},          {"one", 1},    {"one\n", 1},          {"\n", 1},
      {"a\nb\nc", 3},   {"a\nb\nc\n", 3}, {"\n\n", 2},         {"a\n\nb", 3},
      {"1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12", 9},
  };
  for (const Case& c : cases) EXPECT_EQ(store::label_lines(c.label), c.lines) << c.label;
}

// When a style gives a label item new text, its lines value is recomputed from that text by the
// label_lines rule, so the style need not name it.
TEST(StoreItems, RestylingALabelItemFollowsItsLines) {
  StoreDb store;
  auto& db = store.db();
  auto label = ok(store::insert_map_item(db, 1, item_input(store::MapItemKind::Label, "x", 11, 1)));
  struct Case {
    const char* label;
    int lines;
  };
  for (const Case& c : {Case{"a\nb\nc", 3}, Case{"1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12", 9}, Case{"", 1},
                        Case{"a\nb\n", 2}}) {
    store::MapItemStyle style;
    style.label = c.label;
    auto styled = ok(store::update_map_item_style(db, label.id, style)).value();
    EXPECT_EQ(styled.lines, c.lines) << c.label;
    EXPECT_EQ(store.integer_of("SELECT lines FROM map_items WHERE id = 1"), c.lines) << c.label;
  }
}

TEST(StoreItems, RestylingADeviceItemKeepsItsLines) {
  StoreDb store;
  auto& db = store.db();
  auto device = ok(store::insert_map_item(db, 1, item_input(store::MapItemKind::Device, "r", 11, 3)));
  store::MapItemStyle style;
  // The text has two lines, yet the stored 3 stays: recounting applies to label items and not to
  // device items.
  style.label = "two\nlines";
  auto styled = ok(store::update_map_item_style(db, device.id, style)).value();
  EXPECT_EQ(styled.label, "two\nlines");
  EXPECT_EQ(styled.lines, 3);
}

TEST(StoreItems, RestylingClampsTheFontAndWritesClampedValuesBack) {
  StoreDb store;
  auto& db = store.db();
  auto item = ok(store::insert_map_item(db, 1, item_input(store::MapItemKind::Device, "r", 50, 0)));
  struct Case {
    std::optional<std::uint8_t> font_px;
    int stored;
  };
  // The font is held between 6 and 40. The last case names no font and expects the 7 written by
  // the case before it, so the order of the cases matters.
  for (const Case& c : {Case{3, 6}, Case{200, 40}, Case{7, 7}, Case{std::nullopt, 7}}) {
    store::MapItemStyle style;
    style.font_px = c.font_px;
    auto styled = ok(store::update_map_item_style(db, item.id, style)).value();
    EXPECT_EQ(styled.font_px, c.stored);
    EXPECT_EQ(store.integer_of("SELECT font_px FROM map_items"), c.stored);
  }
  // Fields the style does not name went back clamped.
  EXPECT_EQ(store.integer_of("SELECT lines FROM map_items"), 1);
}

TEST(StoreItems, AnEmptyStyleRewritesTheCurrentValues) {
  StoreDb store;
  auto& db = store.db();
  // Both sizes lie above their limits. An empty style still rewrites the row, bringing 45 down to
  // 40 and 12 down to 9. The label has one line, but lines becomes 9 and not 1, because recounting
  // happens when the style names a label.
  auto input = item_input(store::MapItemKind::Label, "keep", 45, 12);
  input.color = "blue";
  auto item = ok(store::insert_map_item(db, 1, input));
  auto styled = ok(store::update_map_item_style(db, item.id, {})).value();
  EXPECT_EQ(styled.label, "keep");
  EXPECT_EQ(styled.color, "blue");
  EXPECT_EQ(styled.font_px, 40);
  EXPECT_EQ(styled.lines, 9);
  EXPECT_EQ(store.text_of("SELECT label || font_px || lines || color FROM map_items"), "keep409blue");

  store::MapItemStyle colour;
  // An empty string is a named value and clears the colour, while an absent colour would keep
  // "blue".
  colour.color = "";
  EXPECT_EQ(ok(store::update_map_item_style(db, item.id, colour)).value().color, "");
}

TEST(StoreItems, UnknownItemsAreNotRestyledOrMoved) {
  StoreDb store;
  auto& db = store.db();
  store::MapItemStyle style;
  style.label = "x";
  EXPECT_EQ(ok(store::update_map_item_style(db, 7, style)), std::nullopt);
  EXPECT_EQ(ok(store::move_map_item(db, 7, 1, 2)), false);
  EXPECT_EQ(store.integer_of("SELECT COUNT(*) FROM map_items"), 0);

  auto item = ok(store::insert_map_item(db, 1, item_input(store::MapItemKind::Label)));
  EXPECT_EQ(ok(store::move_map_item(db, item.id, -1.25, 8)), true);
  // x and y are REAL columns, so SQLite prints the whole number 8 as "8.0".
  EXPECT_EQ(store.text_of("SELECT x || ' ' || y FROM map_items"), "-1.25 8.0");
}

TEST(StoreItems, ABadRowStopsARestyleBeforeItWrites) {
  StoreDb store;
  auto& db = store.db();
  auto item = ok(store::insert_map_item(db, 1, item_input(store::MapItemKind::Label, "old")));
  // A blob in color makes the row unreadable. The restyle names just the label but reads the whole
  // row first, so it fails before writing and "old" stays.
  store.exec("UPDATE map_items SET color = X'00';");
  store::MapItemStyle style;
  style.label = "new";
  EXPECT_FALSE(store::update_map_item_style(db, item.id, style));
  EXPECT_EQ(store.text_of("SELECT label FROM map_items"), "old");
}

TEST(StoreLinks, InsertListAndSwitchToBackup) {
  StoreDb store;
  auto& db = store.db();
  EXPECT_TRUE(ok(store::list_all_links(db)).empty());
  // The speed exceeds 32 bits, which speed_bps must carry unchanged. Mind the field order: here
  // backup comes before the speed, while in Link it is last.
  store::LinkInput input{1, 2, "fiber", false, 10'000'000'000, "l-1"};
  auto first = ok(store::insert_link(db, 5, input));
  EXPECT_EQ(first, (store::Link{first.id, 5, 1, 2, "fiber", 10'000'000'000, "l-1", false}));
  auto second = ok(store::insert_link(db, 4, store::LinkInput{3, 3, "", true, 0, std::nullopt}));
  // A speed of -1 is accepted by the insert, as is the link above that joins item 3 to itself.
  auto third = ok(store::insert_link(db, 5, store::LinkInput{2, 1, "", false, -1, std::nullopt}));

  const auto ids = [](const std::vector<store::Link>& links) {
    std::vector<store::Id32> out;
    for (const auto& l : links) out.push_back(l.id);
    return out;
  };
  EXPECT_EQ(ids(ok(store::list_links(db, 5))), (std::vector<store::Id32>{first.id, third.id}));
  EXPECT_EQ(ids(ok(store::list_all_links(db))), (std::vector<store::Id32>{second.id, first.id, third.id}));
  EXPECT_EQ(ok(store::list_links(db, 5)).front(), first);

  EXPECT_EQ(ok(store::set_link_backup(db, first.id, true)), true);
  // Setting the flag again still returns true, because the row matched; an unknown link gives
  // false.
  EXPECT_EQ(ok(store::set_link_backup(db, first.id, true)), true);
  EXPECT_EQ(ok(store::set_link_backup(db, 99, true)), false);
  EXPECT_TRUE(ok(store::list_links(db, 5)).front().backup);

  // The source_id "l-1" is refused on another map as well, as with items.
  auto twice = store::insert_link(db, 6, input);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().is_unique_violation());
}
