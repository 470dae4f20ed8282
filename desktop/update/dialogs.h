#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "update/app.h"
#include "window/dialog.h"

namespace pelmo_desktop::update {

// Shows `dialog` through the application's dialogs and waits for its answer
// without holding a thread: true when the accepting button was chosen, false
// for every other end, a dialog that is never shown included.
boost::asio::awaitable<bool> answer_of(const App& app, window::MessageDialog dialog);

// A two-button question of the information kind: true when the user chose
// the first button, false for every other outcome.
boost::asio::awaitable<bool> ask(const App& app, std::string_view title, std::string_view message,
                                 std::string_view first, std::string_view second);

// A message with one OK button of the given kind; completes when it is closed.
boost::asio::awaitable<void> tell(const App& app, std::string_view title, std::string_view message,
                                  window::DialogKind kind);

// Shows `message` under "Pelmo update" and offers to open the download page;
// a browser that cannot be opened gives one error line and nothing more.
boost::asio::awaitable<void> offer_download_page(const App& app, std::string message);

}  // namespace pelmo_desktop::update
