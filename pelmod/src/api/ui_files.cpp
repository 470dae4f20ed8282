/*
 * Builds the router of the browser UI by walking the table of compiled-in files.
 */
#include "api/ui_files.h"

#include <string>

#include "api/http.h"
#include "api/ui_text.h"

namespace pelmod::api {

Router ui_routes() {
  Router routes;
  for (const ui_text::File& file : ui_text::files) {
    // The capture copies the table entry, so the handler does not depend on the loop variable.
    routes.route(file.path, "GET", answer_now([file](const Request&) {
                   Response r = Response::empty(200).with_header("content-type", std::string(file.content_type));
                   r.static_body = file.text;
                   return r;
                 }));
  }
  return routes;
}

}  // namespace pelmod::api
