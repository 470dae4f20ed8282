#include "api/ui_files.h"

#include <string_view>

#include "api/ui_text.h"

namespace pelmod::api {
namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kCss = "text/css; charset=utf-8";
constexpr std::string_view kScript = "text/javascript; charset=utf-8";

Response held_file(std::string_view content_type, std::string_view text) {
  Response r = Response::empty(200).with_header("content-type", std::string(content_type));
  r.static_body = text;
  return r;
}

template <Response (*File)()>
Handler serve() {
  return answer_now([](const Request&) { return File(); });
}

}  // namespace

Response ui_index() { return held_file(kHtml, ui_text::index_html); }
Response ui_style_css() { return held_file(kCss, ui_text::style_css); }
Response ui_logic_js() { return held_file(kScript, ui_text::logic_js); }
Response ui_ux_js() { return held_file(kScript, ui_text::ux_js); }
Response ui_admin_js() { return held_file(kScript, ui_text::admin_js); }
Response ui_app_js() { return held_file(kScript, ui_text::app_js); }

Router ui_routes() {
  Router routes;
  routes.route("/", "GET", serve<ui_index>());
  routes.route("/app.js", "GET", serve<ui_app_js>());
  routes.route("/logic.js", "GET", serve<ui_logic_js>());
  routes.route("/ux.js", "GET", serve<ui_ux_js>());
  routes.route("/admin.js", "GET", serve<ui_admin_js>());
  routes.route("/style.css", "GET", serve<ui_style_css>());
  return routes;
}

}  // namespace pelmod::api
