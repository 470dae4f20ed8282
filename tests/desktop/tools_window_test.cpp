#include "tools/tools_window.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace pelmo_desktop::tools {
namespace {

// A window layer that keeps its windows by label and logs what it was asked.
struct FakeLayer {
  std::set<std::string> windows;
  std::vector<std::string> asked;
  std::string show_error, focus_error, build_error;

  WindowLayer layer() {
    auto answer = [](const std::string& error) -> std::expected<void, std::string> {
      if (error.empty()) return {};
      return std::unexpected(error);
    };
    return {
        .exists = [this](std::string_view label) { return windows.contains(std::string(label)); },
        .show = [this, answer](std::string_view label) {
          asked.push_back("show " + std::string(label));
          return answer(show_error);
        },
        .focus = [this, answer](std::string_view label) {
          asked.push_back("focus " + std::string(label));
          return answer(focus_error);
        },
        .build = [this, answer](const OwnPageWindow& w) {
          asked.push_back(fmt::format("build {} {} {} {}x{} min {}x{}", w.label, w.page, w.title, w.width, w.height,
                                      w.min_width, w.min_height));
          if (build_error.empty()) windows.insert(std::string(w.label));
          return answer(build_error);
        },
    };
  }
};

TEST(ToolsWindow, BuiltOnceThenBroughtForward) {
  FakeLayer fake;
  fake.build_error = "no window for you";
  EXPECT_EQ(open_tools_window(fake.layer()).error(), "no window for you");
  fake.build_error.clear();
  ASSERT_TRUE(open_tools_window(fake.layer()));
  fake.show_error = "hidden";
  ASSERT_TRUE(open_tools_window(fake.layer()));  // a failed show is no failure
  fake.focus_error = "no focus";
  EXPECT_EQ(open_tools_window(fake.layer()).error(), "no focus");
  EXPECT_EQ(fake.asked, (std::vector<std::string>{
                            "build tools tools.html WinBox 560x360 min 460x300",
                            "build tools tools.html WinBox 560x360 min 460x300",
                            "show tools", "focus tools", "show tools", "focus tools"}));
}

}  // namespace
}  // namespace pelmo_desktop::tools
