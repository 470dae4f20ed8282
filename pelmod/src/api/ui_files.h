#pragma once

#include "api/http.h"
#include "api/router.h"

namespace pelmod::api {

// The browser UI's files. Each handler takes nothing from the request and
// answers 200 with the file's content type and its whole text, compiled into
// the program; no caching, validation or compression header. The serve loop
// sends the held bytes without copying them and answers HEAD with the same
// length and no body. These paths lie outside "/api/": no sign-in.
Response ui_index();      // "/": "text/html; charset=utf-8"
Response ui_style_css();  // "/style.css": "text/css; charset=utf-8"
Response ui_logic_js();   // "/logic.js": "text/javascript; charset=utf-8"
Response ui_ux_js();      // "/ux.js"
Response ui_admin_js();   // "/admin.js"
Response ui_app_js();     // "/app.js"

// The six GET routes, in the route table's order: "/", "/app.js",
// "/logic.js", "/ux.js", "/admin.js", "/style.css".
Router ui_routes();

}  // namespace pelmod::api
