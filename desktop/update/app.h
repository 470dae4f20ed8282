#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "update/program_file.h"
#include "common/semver.h"
#include "update/updater.h"
#include "window/dialog.h"
#include "window/run_hold.h"

namespace pelmo_desktop::update {

// Shows a dialog and later calls back with its answer, once (window::show_message_dialog).
using ShowDialog = std::function<void(window::MessageDialog, std::function<void(bool)>)>;
// Opens an address in the default browser; the failure is the text to log.
using OpenInBrowser = std::function<std::expected<void, std::string>(std::string_view address)>;
// Starts the installed program in place of this one; returns only on failure, with the reason.
using Restart = std::function<std::string(const std::filesystem::path& program)>;
// Keeps the program running while the hold lives, also once its last window
// has closed (window::Application::hold()); from any thread.
using HoldProgram = std::function<window::RunHold()>;

// What the updater needs of the application around it. The program's main
// fills it once from the application's configuration; checks borrow it.
struct App {
  SemVer version;           // the running version
  UpdaterSettings updater;  // the configured endpoints and public key
  std::string download_page;  // the maker's product page, the About item's address
  ShowDialog show_dialog = window::show_message_dialog;
  OpenInBrowser open_in_browser;  // must be set
  std::filesystem::path program;  // the program file an update replaces; empty: this process's own
  Restart restart = restart_program;
  HoldProgram hold_program;  // none: nothing keeps the program running
};

}  // namespace pelmo_desktop::update
