/*
 * Checks how a size text is read and where a window of that size is placed. The parser must take
 * the whole text or give nothing, and the placement works in logical pixels.
 */
#include "shell/keep_on_top.h"

#include <gtest/gtest.h>

namespace pelmo_desktop {
namespace {

TEST(KeepOnTop, TheValueIsWidthXHeightInPlainNumbers) {
  struct Case {
    const char* value;
    std::optional<OnTopSize> want;
  };
  // The third row reads as -1e2 = -100 and +3. = 3: sign, exponent and a bare point are allowed.
  const Case cases[] = {
      {"420x300", OnTopSize{420, 300}},
      {"420.5x300", OnTopSize{420.5, 300}},
      {"-1e2x+3.", OnTopSize{-100, 3}},
      {".5x2", OnTopSize{0.5, 2}},
      {"", std::nullopt},
      {"1", std::nullopt},
      {"420X300", std::nullopt},
      {"420x300x10", std::nullopt},
      {" 420x300", std::nullopt},
      {"420 x 300", std::nullopt},
      {"420x300px", std::nullopt},
      {"infx1", std::nullopt},
      {"1e x2", std::nullopt},
      {"x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_on_top(c.value);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.value;
    if (got) {
      EXPECT_DOUBLE_EQ(got->width, c.want->width) << c.value;
      EXPECT_DOUBLE_EQ(got->height, c.want->height) << c.value;
    }
  }
}

TEST(KeepOnTop, TheWindowStandsAboveTheBottomRightCorner) {
  // 1920 x 1080 at scale 1, and 2880 x 1620 at scale 1.5, are the same in logical pixels.
  auto place = on_top_place({420, 300}, 1920, 1080);
  // 1920 - 420 - 16 = 1484 across, and 1080 - 300 - 60 = 720 down.
  EXPECT_DOUBLE_EQ(place.x, 1484);
  EXPECT_DOUBLE_EQ(place.y, 720);
  place = on_top_place({420, 300}, 2880 / 1.5, 1620 / 1.5);
  EXPECT_DOUBLE_EQ(place.x, 1484);
  EXPECT_DOUBLE_EQ(place.y, 720);
}

}  // namespace
}  // namespace pelmo_desktop
