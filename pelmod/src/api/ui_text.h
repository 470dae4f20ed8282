#pragma once

#include <string_view>

// The browser UI's six files as the build compiled them in from ui/
// (ui/CMakeLists.txt generates their definitions). Each view covers the
// file's bytes exactly, held for the program's whole run.
namespace pelmod::api::ui_text {

extern const std::string_view index_html;
extern const std::string_view style_css;
extern const std::string_view logic_js;
extern const std::string_view ux_js;
extern const std::string_view admin_js;
extern const std::string_view app_js;

}  // namespace pelmod::api::ui_text
