// The page draws map items with the limits the store and the API keep: the
// numbers in ui/logic.js, as the build embedded it, are the daemon's.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "api/ui/ui_text.h"
#include "store/map_item_limits.h"

namespace {

namespace store = pelmo_core::store;

TEST(MapItemLimits, ThePageKeepsTheDaemonsNumbers) {
  const std::string expected =
      fmt::format("mapItemLimits = Object.freeze({{ labelChars: {}, fontPxMin: {}, fontPxMax: {}, fontPxDefault: {} }})",
                  store::kLabelChars, store::kFontPxMin, store::kFontPxMax, store::kFontPxDefault);
  EXPECT_NE(pelmod::api::ui_text::logic_js.find(expected), std::string_view::npos) << expected;
}

}  // namespace
