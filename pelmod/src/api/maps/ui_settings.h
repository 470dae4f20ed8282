#pragma once

#include <string>
#include <string_view>

#include "api/answers.h"
#include "frame/errors.h"
#include "frame/helpers.h"
#include "frame/http.h"
#include "state/app_state.h"
#include "store/sqlite.h"

// The words every page shows for the two sections of its map switcher, kept in
// the store's settings ("ui.regions_label", "ui.sites_label"); a missing or
// empty value reads as "Regions" or "Sites".
namespace pelmod::api {

// Both labels, defaults filled in; called with the store lock held.
Checked<UiSettings> read_ui_settings(pelmo_core::store::Connection& connection);

// The label to store: trimmed, at most 32 characters, no control character;
// else 400 "a label is at most 32 characters on one line".
Checked<std::string> check_label(std::string_view label);

// GET /api/ui-settings.
Checked<Response> get_ui_settings(const server::AppState& state, const Request& request);

// PUT /api/ui-settings: each given label checked and stored in turn (regions
// first, kept when the sites label is refused); 200 with both as stored.
Checked<Response> put_ui_settings(const server::AppState& state, const Request& request);

}  // namespace pelmod::api
