#pragma once

#include "api/router.h"

namespace pelmod::api {

// The GET routes of the browser UI's files, one for each file the build
// compiled in from ui/ (api/ui_text.h): "/" for the page, "/app.js",
// "/style.css" and so on. Each handler takes nothing from the request and
// answers 200 with the file's content type and its whole text; no caching,
// validation or compression header. The serve loop sends the held bytes
// without copying them and answers HEAD with the same length and no body.
// These paths lie outside "/api/": no sign-in.
Router ui_routes();

}  // namespace pelmod::api
