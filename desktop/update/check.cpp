/*
 * Carries an update from the question to the restart as a chain of coroutines. check() awaits
 * find_update(), which asks the endpoint on the blocking pool and passes a newer release on as an
 * Offer, so the download later uses the same updater that found it. After a yes, install() waits
 * for its turn, replaces the program file on the pool and restarts. Failures travel as text to the
 * log and, where a user is waiting, to a dialog that offers the download page.
 */
#include "update/check.h"

#include <cstdlib>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "commands/shell_runtime.h"
#include "base/text.h"
#include "update/dialogs.h"
#include "update/install_turn.h"
#include "update/progress.h"
#include "update/update_log.h"
#include "common/url.h"

namespace pelmo_desktop::update {
namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr const char* kEndpointVariable = "PELMO_UPDATE_URL";

// Named, not written in the co_await: g++ 12 cannot pass a string literal to a coroutine there.
constexpr std::string_view kUpToDateTitle = "Pelmo is up to date";
constexpr std::string_view kQuestionTitle = "Update Pelmo";
constexpr std::string_view kInstallButton = "Install and restart";
constexpr std::string_view kLaterButton = "Later";

// The endpoints of this check: the configured ones, or the one address in
// PELMO_UPDATE_URL. The override is read anew each time and never logged.
std::expected<std::vector<std::string>, std::string> endpoints(const App& app) {
  const char* value = std::getenv(kEndpointVariable);
  // A value that is not UTF-8 counts as unset. One that is UTF-8 but does not parse as a URL fails
  // the check instead of falling back to the configured endpoints.
  if (value == nullptr || !pelmo_core::text::is_utf8(value)) return app.updater.endpoints;
  auto url = parse_url(value);
  if (!url) return std::unexpected(fmt::format("{}: {}", kEndpointVariable, url.error()));
  return std::vector<std::string>{url->text()};
}

// Download, verification and replacement of the program file, on a blocking
// thread. The program's path, for the restart.
std::expected<std::filesystem::path, std::string> download_and_replace(const App& app, const Offer& offer) {
  auto program = app.program.empty() ? this_program() : std::expected<std::filesystem::path, std::string>(app.program);
  if (!program) return std::unexpected(program.error());
  // The download goes into a draft beside the program, and commit() runs only after verification
  // succeeded. An earlier return therefore leaves the installed program as it was.
  auto draft = ProgramDraft::beside(*program);
  if (!draft) return std::unexpected(draft.error());
  DownloadProgress progress;
  auto verified = offer.updater.download(
      offer.release, draft->fd(),
      [&](std::uint64_t n, std::optional<std::uint64_t> total) { progress.on_chunk(n, total); },
      [] { logger().info("update: downloaded, installing"); });
  if (!verified) return std::unexpected(verified.error());
  // Exactly the verified file goes in; nothing is fetched again.
  if (auto replaced = draft->commit(); !replaced) return std::unexpected(replaced.error());
  return program;
}

}  // namespace

std::string offer_message(const Release& release, const std::string& current) {
  std::string notes;
  if (release.notes) {
    const std::string_view trimmed = pelmo_core::text::trim(*release.notes);
    if (!trimmed.empty()) notes = fmt::format("\n\n{}", trimmed);
  }
  // The notes bring their own blank line, so without them no gap is left. For 1.3.0 offered to
  // 1.2.0 with no notes, the text runs "This is 1.2.0.", one blank line, then the question.
  return fmt::format(
      "Pelmo {} is available. This is {}.{}\n\nInstall it now? Pelmo restarts and reconnects to the same server.",
      release.version.text(), current, notes);
}

boost::asio::awaitable<std::expected<std::optional<Offer>, std::string>> find_update(
    const App& app, const std::filesystem::path& test_ca_file) {
  auto list = endpoints(app);
  if (!list) co_return std::unexpected(list.error());
  UpdaterSetup setup{UpdaterSettings{std::move(*list), app.updater.pubkey}, kRequestTimeout, test_ca_file};
  auto updater = Updater::build(std::move(setup), app.version);
  if (!updater) co_return std::unexpected(updater.error());
  // The pool thread borrows the updater from this coroutine's frame, so it may be moved into the
  // Offer only after the await has finished.
  const Updater* asking = &*updater;
  auto asked = co_await on_blocking_pool([asking] { return asking->check(); });
  // Three layers are peeled off in order: the pool's own failure, the failure of the check, and an
  // empty optional when nothing newer is published.
  if (!asked) co_return std::unexpected(asked.error());
  if (!*asked) co_return std::unexpected(asked->error());
  if (!**asked) co_return std::optional<Offer>();
  co_return std::optional<Offer>(Offer{std::move(*updater), std::move(***asked)});
}

boost::asio::awaitable<void> install(const App& app, Offer offer) {
  // The user asked for a restart: closing the last window meanwhile does not
  // end the program half-way through the download, and a failure is still told.
  const window::RunHold running = app.hold_program ? app.hold_program() : window::RunHold();
  const std::string version = offer.release.version.text();
  InstallTurn turn = co_await wait_for_install_turn();
  logger().info("downloading Pelmo {}", version);
  // `offer` lives in this suspended coroutine's frame and `app` with the caller, so capturing both
  // by reference holds while the pool thread works.
  auto installed = co_await on_blocking_pool([&app, &offer] { return download_and_replace(app, offer); });
  std::string failure;
  if (!installed) {
    failure = installed.error();
  } else if (!*installed) {
    failure = installed->error();
  } else {
    logger().info("Pelmo {} installed; restarting", version);
    // A successful restart does not come back here, so buffered log lines are written out first.
    logger().flush();
    // restart returns only when it failed, and its reason joins the failures from above.
    // Everything after this block is thus the failure path, though in this case the new program
    // file is already in place.
    failure = app.restart ? app.restart(**installed) : std::string("the program cannot be restarted");
  }
  // The turn is given back before the dialog opens; otherwise a waiting installation would be held
  // up until the user closed it.
  turn.release();
  logger().error("update to {} failed: {}", version, failure);
  std::string message = fmt::format(
      "Pelmo {} could not be installed: {}\n\nDownload it from the download page instead; settings and the saved "
      "server are kept.",
      version, failure);
  co_await offer_download_page(app, std::move(message));
}

// The certificate path is taken by value because the coroutine outlives the calling expression; a
// reference to the default argument would dangle after the first suspension.
boost::asio::awaitable<void> check(const App& app, bool interactive, std::filesystem::path test_ca_file) {
  const std::string current = app.version.text();
  auto found = co_await find_update(app, test_ca_file);
  if (!found) {
    // Logged for background checks too, where the log is the only place the failure shows.
    logger().warn("update check failed: {}", found.error());
    if (interactive) {
      std::string message = fmt::format(
          "Pelmo could not check for updates: {}\n\nThe latest version is always on the download page.", found.error());
      co_await offer_download_page(app, std::move(message));
    }
    co_return;
  }
  if (!*found) {
    logger().info("update check: {} is the latest", current);
    if (interactive) {
      const std::string message = fmt::format("Pelmo {} is the latest version.", current);
      co_await tell(app, kUpToDateTitle, message, window::DialogKind::Info);
    }
    co_return;
  }
  Offer offer = std::move(**found);
  const std::string question = offer_message(offer.release, current);
  // Declining, or a dialog that goes away unanswered, ends the check here with nothing downloaded.
  if (!co_await ask(app, kQuestionTitle, question, kInstallButton, kLaterButton)) co_return;
  co_await install(app, std::move(offer));
}

}  // namespace pelmo_desktop::update
