/*
 * Builds the application's context record with generated_context and checks what comes out:
 * settings, version, page table, window icon, permissions and global scripts. The first test goes
 * through the whole record made with default arguments. The other two change the optional icon
 * arguments, first the reported size and then the icon bytes, to show how each is handled. A bad
 * icon must not cost the program the rest of its record.
 */
#include "shell/context.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "shell/app_files.h"
#include "log_capture.h"
#include "window/scripts.h"

namespace pelmo_desktop {
namespace {

// Adds up the grants under each command, so a command with three grants counts as three, while
// allowed.size() counts it once.
std::size_t grant_count(const GrantTable& table) {
  std::size_t n = 0;
  for (const auto& [command, grants] : table.allowed) n += grants.size();
  return n;
}

TEST(Context, AFinishedRecord) {
  const PageTable pages = built_in_pages();
  auto context = generated_context(pages);
  ASSERT_TRUE(context) << context.error().to_string();
  EXPECT_EQ(context->settings.product_name, "Pelmo");
  EXPECT_EQ(context->package.version, (SemVer{0, 3, 0, {}, {}}));
  EXPECT_EQ(context->package.name, context->settings.product_name);
  EXPECT_FALSE(context->app_icon);
  // The page table as it was handed in.
  EXPECT_EQ(context->page_table.stored_pages.data(), pages.stored_pages.data());
  EXPECT_EQ(context->page_table.stored_pages.size(), pages.stored_pages.size());
  EXPECT_TRUE(find_page(context->page_table, "/index.html"));

  // The program's own icon, at the common large-icon size.
  ASSERT_TRUE(context->default_window_icon);
  EXPECT_EQ(context->default_window_icon->width, 32u);
  EXPECT_EQ(context->default_window_icon->height, 32u);
  // Four bytes for each pixel, so 32 x 32 gives 4096 bytes.
  EXPECT_EQ(context->default_window_icon->rgba.size(), 32u * 32u * 4u);

  ASSERT_TRUE(context->permissions);
  EXPECT_EQ(context->permissions->manifests().size(), 14u);
  EXPECT_TRUE(context->permissions->manifests().contains(std::string(app_manifest_key)));
  const GrantTable table = context->permissions->grants();
  // 101 commands share the 194 grants counted below, so some commands hold more than one. Adding
  // or removing a permission in a manifest can change these totals.
  EXPECT_EQ(table.allowed.size(), 101u);
  EXPECT_EQ(grant_count(table), 194u);
  EXPECT_TRUE(table.denied.empty() && table.command_scopes.empty() && table.global_scopes.empty());
  EXPECT_TRUE(table.check_app_commands);

  ASSERT_TRUE(context->global_scripts);
  const auto& layer = window::global_scripts();
  // Compares the texts in order, so a script that is missing, added or moved fails here.
  EXPECT_EQ(*context->global_scripts, std::vector<std::string_view>(layer.begin(), layer.end()));
  EXPECT_NE(context->global_scripts->front().find("__PELMO__"), std::string_view::npos);
}

TEST(Context, IconSizesBelowOneFallBackTo32EachOnItsOwn) {
  struct Case {
    window::IconSize reported;
    std::uint32_t width, height;
  };
  // Width and height are judged separately: {0, 48} becomes 32 x 48 and {64, -1} becomes 64 x 32,
  // while 256 x 256 passes through unchanged.
  const Case cases[] = {{{0, 48}, 32, 48}, {{64, -1}, 64, 32}, {{0, 0}, 32, 32}, {{256, 256}, 256, 256}};
  for (const auto& c : cases) {
    auto context = generated_context(built_in_pages(), c.reported);
    ASSERT_TRUE(context);
    ASSERT_TRUE(context->default_window_icon);
    EXPECT_EQ(context->default_window_icon->width, c.width);
    EXPECT_EQ(context->default_window_icon->height, c.height);
  }
}

TEST(Context, AnIconThatDoesNotLoadIsLeftOutWithOneWarning) {
  // Has to exist before the context is made, or the warning would be logged with nothing capturing
  // it.
  pelmo_test::LogCapture log("pelmo_desktop");
  const unsigned char junk[] = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'c', 'o', 'n'};
  auto context = generated_context(built_in_pages(), {32, 32}, junk);
  ASSERT_TRUE(context);
  EXPECT_FALSE(context->default_window_icon);
  const auto warnings = log.messages(spdlog::level::warn);
  // Stops the test on any other count, because the next check reads warnings[0].
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("failed to load the default window icon from the application icon resource: "))
      << warnings[0];
  // Otherwise the same record.
  EXPECT_EQ(grant_count(context->permissions->grants()), 194u);
  EXPECT_EQ(context->package.version, (SemVer{0, 3, 0, {}, {}}));
  EXPECT_TRUE(context->global_scripts);
}

}  // namespace
}  // namespace pelmo_desktop
