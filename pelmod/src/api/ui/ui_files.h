#pragma once

#include "api/ui/ui_text.h"
#include "frame/http.h"
#include "frame/router.h"

namespace pelmod::api {

// One GET handler for each file the build compiled in from ui/
// (api/ui/ui_text.h), named for its file: ui_index for the page at "/",
// ui_app_js for "/app.js", ui_style_css for "/style.css" and so on. Each takes
// nothing from the request and answers 200 with the file's content type and
// its whole text; no caching, validation or compression header. The serve
// loop sends the held bytes without copying them and answers HEAD with the
// same length and no body. These paths lie outside "/api/": no sign-in.
#define PELMO_UI_HANDLER(handler, place) Response handler(const Request& request);
PELMO_UI_FILES(PELMO_UI_HANDLER)
#undef PELMO_UI_HANDLER

// The routes of those handlers, each at its file's path.
Router ui_routes();

}  // namespace pelmod::api
