#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "update/app.h"
#include "update/manifest.h"
#include "update/updater.h"

namespace pelmo_desktop::update {

// A release that is newer than the running one, and the updater that found it.
struct Offer {
  Updater updater;
  Release release;
};

// One update check: asks the update endpoint (PELMO_UPDATE_URL in its place
// when set), logs the outcome, offers a newer release to the user and, when
// the user agrees, installs it and restarts. Failures and "up to date" are
// shown in a dialog only when `interactive`. Completes once the outcome is
// reported and its dialog closed; after an installation it does not complete,
// since the program restarts. `app` must outlive the check.
// `test_ca_file`: certificates to trust in place of the system's; tests only.
boost::asio::awaitable<void> check(const App& app, bool interactive, std::filesystem::path test_ca_file = {});

// Builds the updater and asks it: an offer, none when nothing newer is
// published, or the failure's text.
boost::asio::awaitable<std::expected<std::optional<Offer>, std::string>> find_update(
    const App& app, const std::filesystem::path& test_ca_file);

// Downloads, verifies and installs `offer` over the program file, then
// restarts; returns only after a failure has been reported and its dialog
// closed, and holds the program (app.hold_program) until then, its windows
// closed or not. One installation runs at a time; a later one waits for its turn.
boost::asio::awaitable<void> install(const App& app, Offer offer);

// The question's text for `release` offered to a program running `current`.
std::string offer_message(const Release& release, const std::string& current);

}  // namespace pelmo_desktop::update
