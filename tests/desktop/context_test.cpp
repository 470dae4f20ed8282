#include "context.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "log_capture.h"

namespace pelmo_desktop {
namespace {

// An icon source that reports `metrics` and records the sizes asked for.
struct FakeIcons {
  std::pair<int, int> metrics{48, 48};
  std::string failure;  // the loader fails with this when set
  std::vector<std::pair<std::uint32_t, std::uint32_t>> asked;

  IconSource source() {
    return IconSource{
        [this] { return metrics; },
        [this](std::uint32_t w, std::uint32_t h) -> std::expected<IconImage, std::string> {
          asked.emplace_back(w, h);
          if (!failure.empty()) return std::unexpected(failure);
          return IconImage{std::vector<std::uint8_t>(std::size_t{w} * h * 4, 0xff), w, h};
        }};
  }
};

std::size_t grant_count(const GrantTable& table) {
  std::size_t n = 0;
  for (const auto& [command, grants] : table.allowed) n += grants.size();
  return n;
}

TEST(Context, AFinishedRecord) {
  FakeIcons icons;
  auto context = generated_context(icons.source());
  ASSERT_TRUE(context) << context.error().to_string();
  EXPECT_EQ(context->settings.product_name, "Pelmo");
  EXPECT_EQ(context->package.version, (SemVer{0, 3, 0, "", ""}));
  EXPECT_EQ(context->package.name, context->settings.product_name);
  EXPECT_FALSE(context->app_icon);
  ASSERT_TRUE(context->default_window_icon);
  EXPECT_EQ(context->default_window_icon->width, 48u);
  EXPECT_EQ(context->default_window_icon->rgba.size(), 48u * 48u * 4u);

  ASSERT_TRUE(context->permissions);
  EXPECT_EQ(context->permissions->manifests().size(), 14u);
  EXPECT_TRUE(context->permissions->manifests().contains(std::string(app_manifest_key)));
  const GrantTable table = context->permissions->grants();
  EXPECT_EQ(table.allowed.size(), 101u);
  EXPECT_EQ(grant_count(table), 194u);
  EXPECT_TRUE(table.denied.empty() && table.command_scopes.empty() && table.global_scopes.empty());
  EXPECT_TRUE(table.check_app_commands);
}

TEST(Context, IconSizesBelowOneFallBackTo32EachOnItsOwn) {
  struct Case {
    std::pair<int, int> metrics;
    std::pair<std::uint32_t, std::uint32_t> size;
  };
  const Case cases[] = {{{0, 48}, {32, 48}}, {{64, -1}, {64, 32}}, {{0, 0}, {32, 32}}, {{1, 256}, {1, 256}}};
  for (const auto& c : cases) {
    FakeIcons icons;
    icons.metrics = c.metrics;
    auto context = generated_context(icons.source());
    ASSERT_TRUE(context);
    ASSERT_EQ(icons.asked.size(), 1u);
    EXPECT_EQ(icons.asked[0], c.size);
    EXPECT_EQ(context->default_window_icon->width, c.size.first);
    EXPECT_EQ(context->default_window_icon->height, c.size.second);
  }
}

TEST(Context, AnIconThatDoesNotLoadIsLeftOutWithOneWarning) {
  pelmo_test::LogCapture log("pelmo_desktop");
  FakeIcons icons;
  icons.failure = "no icon named pelmo";
  auto context = generated_context(icons.source());
  ASSERT_TRUE(context);
  EXPECT_FALSE(context->default_window_icon);
  EXPECT_EQ(log.messages(spdlog::level::warn),
            std::vector<std::string>{
                "failed to load the default window icon from the application icon resource: no icon named pelmo"});
  EXPECT_EQ(grant_count(context->permissions->grants()), 194u);
}

}  // namespace
}  // namespace pelmo_desktop
