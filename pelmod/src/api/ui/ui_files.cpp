/*
 * Defines one GET handler for each entry of PELMO_UI_FILES, all answering through serve, and a
 * router that binds each to its file's path. Handlers and routes expand from the same list, so
 * they stay in step.
 */
#include "api/ui/ui_files.h"

#include <string>

namespace pelmod::api {
namespace {

Response serve(const ui_text::File& file) {
  Response r = Response::empty(200).with_header("content-type", std::string(file.content_type));
  r.static_body = file.text;
  return r;
}

}  // namespace

#define PELMO_UI_HANDLER(handler, place) \
  Response handler(const Request&) { return serve(ui_text::files[place]); }
PELMO_UI_FILES(PELMO_UI_HANDLER)
#undef PELMO_UI_HANDLER

Router ui_routes() {
  Router routes;
#define PELMO_UI_ROUTE(handler, place) routes.route(ui_text::files[place].path, "GET", answer_now(handler));
  PELMO_UI_FILES(PELMO_UI_ROUTE)
#undef PELMO_UI_ROUTE
  return routes;
}

}  // namespace pelmod::api
