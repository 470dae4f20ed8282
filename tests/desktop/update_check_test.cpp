/*
 * Runs update checks against a local HTTPS server that offers manifests and signed programs, then
 * looks at the dialogs, log lines, requests and program file that result. The fixture builds an
 * App whose dialogs, browser and restart are recorded instead of carried out. A test publishes a
 * release, queues the user's answers and runs one check to its end, after which the records are
 * read. Those callbacks may run on the shell runtime's threads, so the records are kept under
 * mutexes. Further tests call the updater, the progress lines, the questions and the install turn
 * directly.
 */
#include "update/check.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "base/fd.h"
#include "desktop_env.h"
#include "log_capture.h"
#include "minisign_signer.h"
#include "commands/shell_runtime.h"
#include "temp_dir.h"
#include "update/dialogs.h"
#include "update/install_turn.h"
#include "update/progress.h"
#include "update_server.h"

namespace pelmo_desktop::update {
namespace {

using spdlog::level::level_enum;
using window::DialogKind;
using window::MessageDialog;

constexpr const char* kManifestPath = "/pelmo/latest.json";
constexpr const char* kDownloadPath = "/download/pelmo-desktop";
constexpr const char* kTarget = "pelmo_desktop::update";

// A view and not a copy: the string must outlive the span, so a temporary may be passed only
// within one full expression.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Starts the task on the shell runtime and blocks the calling thread until its result is there.
// The coroutine refers to this function's locals, which is sound because the function does not
// return before the promise is set.
template <class T>
T run_task(boost::asio::awaitable<T> task) {
  std::promise<T> done;
  auto result = done.get_future();
  boost::asio::co_spawn(
      shell_runtime().context(),
      [&]() -> boost::asio::awaitable<void> {
        // A promise of void takes no value, so the two kinds of task need separate branches.
        if constexpr (std::is_void_v<T>) {
          co_await std::move(task);
          done.set_value();
        } else {
          done.set_value(co_await std::move(task));
        }
      },
      boost::asio::detached);
  return result.get();
}

// The dialogs a check shows, answered from a script (no answer left: declined).
class Dialogs {
 public:
  // The returned function keeps a pointer to this object, so the Dialogs must outlive any App that
  // holds it.
  ShowDialog show() {
    return [this](MessageDialog d, std::function<void(bool)> answer) {
      bool yes = false;
      {
        std::lock_guard lock(mutex_);
        shown_.push_back(d);
        if (!answers_.empty()) {
          yes = answers_.front();
          answers_.pop_front();
        }
      }
      // Called after the lock is released: an answer can let the check go on to its next dialog,
      // which takes the same mutex.
      answer(yes);
    };
  }
  // Answers are used first in, first out, whichever dialog comes up. Queuing true and then false
  // accepts the installation and closes the failure offer that follows; an unused answer stays for
  // a later dialog.
  void answer(bool yes) {
    std::lock_guard lock(mutex_);
    answers_.push_back(yes);
  }
  // Returns a copy, so the caller can look through it without holding the lock.
  std::vector<MessageDialog> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<MessageDialog> shown_;
  std::deque<bool> answers_;
};

class UpdateCheck : public ::testing::Test {
 protected:
  // The environment variable is cleared here and again in the destructor, so that neither the
  // caller's setting nor one test's value redirects another test's checks.
  UpdateCheck() {
    ::unsetenv("PELMO_UPDATE_URL");
    program_ = dir_ / "pelmo-desktop";
    // A real file stands in for the installed program. Its mode, 0751, is set after writing and is
    // unusual enough to tell a kept mode from a default one.
    std::ofstream(program_, std::ios::binary) << old_program_;
    ::chmod(program_.c_str(), 0751);
    app_.version = *parse_semver("0.3.0");
    app_.updater = UpdaterSettings{{server_.url(kManifestPath)}, signer_.public_key_setting()};
    // Names under .invalid never resolve, so this address could not reach a real site even if
    // something opened it.
    app_.download_page = "https://pelmo.invalid/download";
    app_.show_dialog = dialogs_.show();
    app_.open_in_browser = [this](std::string_view address) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex_);
      opened_.emplace_back(address);
      if (!browser_error_.empty()) return std::unexpected(browser_error_);
      return {};
    };
    app_.program = program_;
    // A real restart would not come back. Returning a text is the failure path, so after a
    // successful installation the check goes on to report that the restart failed, and with no
    // answer queued that dialog counts as declined.
    app_.restart = [this](const std::filesystem::path& program) {
      std::lock_guard lock(mutex_);
      restarted_.push_back(program);
      return std::string("restart stopped by the test");
    };
  }
  ~UpdateCheck() override { ::unsetenv("PELMO_UPDATE_URL"); }

  // Publishes `payload` as version `version`, signed with `signature` (ours when empty).
  void publish(const std::string& version, const std::string& payload, std::string signature = {},
               pelmo_test::BodyEnd end = pelmo_test::BodyEnd::Length, std::string_view notes = "Faster maps.") {
    // Signing here ties the signature to both the payload and the version; the cases that need a
    // mismatch pass their own text.
    if (signature.empty()) signature = pelmo_test::base64(signer_.sign_release(payload, version));
    // The doubled braces are literal braces to fmt. The entry is filed under this machine's
    // platform key, without which the manifest would count as having no release for it.
    server_.answer(kManifestPath,
                   {200, fmt::format(R"({{"version":"{}","notes":"{}","pub_date":"2026-12-01T00:00:00Z",)"
                                     R"("platforms":{{"{}":{{"url":"{}","signature":"{}"}}}}}})",
                                     version, notes, platform_key(), server_.url(kDownloadPath), signature)});
    server_.answer(kDownloadPath, {200, payload, end});
  }

  // Passes the test server's certificate authority along, without which its certificate would not
  // be accepted.
  void run_check(bool interactive) { run_task(check(app_, interactive, server_.ca_file())); }

  std::vector<std::filesystem::path> restarted() {
    std::lock_guard lock(mutex_);
    return restarted_;
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  // The folder holds the program file and nothing else (no temporary file left).
  void expect_only_the_program() {
    // Temporary files would lie beside the program, so listing the folder shows whether one was
    // left behind.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"pelmo-desktop"});
  }

  // Spelled out in full here, so a change to the wording the user sees fails the tests.
  static std::string failed_install_message(const std::string& version, const std::string& error) {
    return fmt::format(
        "Pelmo {} could not be installed: {}\n\nDownload it from the download page instead; settings and the saved "
        "server are kept.",
        version, error);
  }

  pelmo_test::LogCapture log_{kTarget};
  pelmo_test::TempDir dir_;
  pelmo_test::UpdateServer server_;
  pelmo_test::MinisignSigner signer_;
  Dialogs dialogs_;
  // Declared after dialogs_ and so destroyed before it, since its show_dialog function points
  // there.
  App app_;
  std::filesystem::path program_;
  const std::string old_program_ = "the running program";
  std::mutex mutex_;
  std::vector<std::filesystem::path> restarted_;
  std::vector<std::string> opened_;
  // Empty means that the browser opens; any other text is returned as the reason it did not.
  std::string browser_error_;
};

TEST_F(UpdateCheck, NothingNewerIsTheLatestAndSilentChecksShowNothing) {
  // By semantic versioning a release candidate ranks below its release, and text after a plus sign
  // does not make a version newer, so none of the four is an update to 0.3.0.
  for (const char* published : {"0.3.0", "0.2.9", "0.3.0-rc.1", "0.3.0+rebuilt"}) {
    publish(published, "an older program");
    run_check(false);
    EXPECT_EQ(log_.messages(level_enum::info).back(), "update check: 0.3.0 is the latest") << published;
  }
  EXPECT_TRUE(dialogs_.shown().empty());
  // Only the manifest was asked: a release not newer is never downloaded.
  for (const auto& path : server_.requests()) EXPECT_EQ(path, kManifestPath);
  EXPECT_EQ(pelmo_desktop_test::read_text(program_), old_program_);
}

TEST_F(UpdateCheck, AnInteractiveCheckSaysThatPelmoIsUpToDate) {
  publish("0.3.0", "the same program");
  run_check(true);
  auto shown = dialogs_.shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Pelmo is up to date");
  EXPECT_EQ(shown[0].message, "Pelmo 0.3.0 is the latest version.");
  EXPECT_EQ(shown[0].kind, DialogKind::Info);
  EXPECT_TRUE(shown[0].buttons.empty());  // the one OK button
}

TEST_F(UpdateCheck, LaterInstallsNothingAndLogsNothing) {
  publish("0.4.0", "the new program");
  // No answer is queued, so the dialog is declined, which is the same as choosing "Later".
  run_check(false);  // silent, and still asked
  auto shown = dialogs_.shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Update Pelmo");
  EXPECT_EQ(shown[0].message,
            "Pelmo 0.4.0 is available. This is 0.3.0.\n\nFaster maps.\n\nInstall it now? Pelmo restarts and "
            "reconnects to the same server.");
  EXPECT_EQ(shown[0].buttons, (std::vector<std::string>{"Install and restart", "Later"}));
  EXPECT_EQ(shown[0].kind, DialogKind::Info);
  for (auto level : {level_enum::trace, level_enum::debug, level_enum::info, level_enum::warn, level_enum::err})
    EXPECT_TRUE(log_.messages(level).empty());
  EXPECT_EQ(server_.requests(), std::vector<std::string>{kManifestPath});
  EXPECT_EQ(pelmo_desktop_test::read_text(program_), old_program_);
  // The next check asks again.
  run_check(false);
  EXPECT_EQ(dialogs_.shown().size(), 2u);
}

TEST_F(UpdateCheck, ANewerReleaseIsInstalledFromTheVerifiedBytesAndRestarted) {
  // Three MiB and 15 bytes, so the total is given as 3 MB and a single progress line falls due, at
  // 2 MiB; the next would need 4.
  const std::string payload = std::string(3 * 1024 * 1024, 'n') + "the new program";
  publish("0.4.0", payload);
  dialogs_.answer(true);
  run_check(false);
  EXPECT_EQ(pelmo_desktop_test::read_text(program_), payload);
  struct stat st{};
  ASSERT_EQ(::stat(program_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);  // the mode is kept
  // The restart gets the path of the replaced program, not that of a temporary file.
  EXPECT_EQ(restarted(), std::vector<std::filesystem::path>{program_});
  // One download: what was verified is what went in.
  EXPECT_EQ(server_.requests(), (std::vector<std::string>{kManifestPath, kDownloadPath}));
  EXPECT_EQ(log_.messages(level_enum::info),
            (std::vector<std::string>{"downloading Pelmo 0.4.0", "update: 2 of 3 MB", "update: downloaded, installing",
                                      "Pelmo 0.4.0 installed; restarting"}));
  expect_only_the_program();
}

TEST_F(UpdateCheck, ADownloadThatDoesNotVerifyIsRefusedAndThePageOffered) {
  // A second signer has its own key pair, so its signatures are well formed but do not belong to
  // the key in the settings.
  pelmo_test::MinisignSigner other;
  const std::string payload = "the new program";
  struct Case {
    const char* what;
    std::string signature;
    std::string error;
  };
  // Each case fails for a different reason: a wrong key, the right key over different bytes, and
  // text that is no signature at all. The error has to name the right one.
  const std::vector<Case> cases = {
      {"another key", pelmo_test::base64(other.sign_release(payload, "0.4.0")),
       "the update was signed with another key than this program trusts"},
      {"other bytes", pelmo_test::base64(signer_.sign_release(payload + " with a back door", "0.4.0")),
       "the update's signature does not match what was downloaded"},
      {"no signature", pelmo_test::base64(std::string("untrusted comment: none\n")),
       "the update's signature is not a minisign signature"},
  };
  for (const auto& c : cases) {
    publish("0.4.0", payload, c.signature);
    dialogs_.answer(true);   // install
    dialogs_.answer(false);  // close the download-page offer
    run_check(false);
    // The log and the dialogs pile up over the loop, so the last entry is the one that belongs to
    // this case.
    EXPECT_EQ(log_.messages(level_enum::err).back(), "update to 0.4.0 failed: " + c.error) << c.what;
    const auto offer = dialogs_.shown().back();
    EXPECT_EQ(offer.title, "Pelmo update") << c.what;
    EXPECT_EQ(offer.message, failed_install_message("0.4.0", c.error)) << c.what;
    EXPECT_EQ(offer.buttons, (std::vector<std::string>{"Open the download page", "Close"}));
  }
  // Read after all three rounds, so a single one that touched the program would show.
  EXPECT_EQ(pelmo_desktop_test::read_text(program_), old_program_);
  EXPECT_TRUE(restarted().empty());
  EXPECT_TRUE(opened().empty());
  expect_only_the_program();
}

// A manifest may name any version, but only the program's signature is the
// maker's: an older signed program offered as a newer release is refused,
// with the reason, because its signed comment names its own version.
TEST_F(UpdateCheck, AnOlderSignedProgramOfferedAsANewerReleaseIsRefused) {
  const std::string payload = "the program of release 0.9.0";
  // The first comment names another version and the last names none. The middle two begin like the
  // wanted one, "2.0.01" and "2.0.0-rc", so a search for "2.0.0" as a mere part of the comment
  // would accept them.
  for (const char* comment : {"pelmo 0.9.0 release.bin", "pelmo 2.0.01", "pelmo 2.0.0-rc",
                              "timestamp:1765843200\tfile:pelmo-desktop"}) {
    // Signed with the trusted key over the very bytes that are served, so the comment is the one
    // thing left to refuse.
    publish("2.0.0", payload, pelmo_test::base64(signer_.sign(bytes_of(payload), true, comment)));
    dialogs_.answer(true);   // install
    dialogs_.answer(false);  // close the download-page offer
    run_check(false);
    const std::string error = fmt::format(
        "the update's signed comment \"{}\" does not name version 2.0.0: its program was signed for another release",
        comment);
    EXPECT_EQ(log_.messages(level_enum::err).back(), "update to 2.0.0 failed: " + error) << comment;
    EXPECT_EQ(dialogs_.shown().back().message, failed_install_message("2.0.0", error)) << comment;
  }
  EXPECT_EQ(pelmo_desktop_test::read_text(program_), old_program_);
  EXPECT_TRUE(restarted().empty());
  expect_only_the_program();
  // The same program signed for 2.0.0 goes in.
  publish("2.0.0", payload);
  // The payload is unchanged, which shows that the refusals above came from the comment and not
  // from the bytes.
  dialogs_.answer(true);
  run_check(false);
  EXPECT_EQ(pelmo_desktop_test::read_text(program_), payload);
}

// The download goes to a private file beside the program as it arrives, never
// whole into memory, and that file, verified, is what replaces the program.
TEST_F(UpdateCheck, TheDownloadIsWrittenToAPrivateFileBesideTheProgramAsItArrives) {
  // Large enough to arrive in many pieces, so that the file can be watched while it grows.
  const std::string payload = std::string(6 * 1024 * 1024, 'n') + "the new program";
  publish("0.4.0", payload);
  // The updater is used directly, because a whole check would give no chance to look at the file
  // between the download and the commit.
  auto updater = Updater::build({app_.updater, std::chrono::seconds(30), server_.ca_file()}, app_.version);
  ASSERT_TRUE(updater) << updater.error();
  auto release = updater->check();
  // Two levels: whether the check succeeded, and whether it found a newer release. The download
  // below dereferences both.
  ASSERT_TRUE(release && *release);
  auto draft = ProgramDraft::beside(program_);
  ASSERT_TRUE(draft) << draft.error();
  std::uint64_t received = 0;
  std::vector<std::uint64_t> behind;  // pieces not in the file by the time they were counted
  auto done = updater->download(
      **release, draft->fd(),
      [&](std::uint64_t n, std::optional<std::uint64_t>) {
        // Counted before the file is looked at, so the size must already include the piece being
        // reported.
        received += n;
        struct stat st{};
        // The size must equal the count so far, and the mode must be 0600 for as long as the
        // content is unverified. A piece that breaks either rule is noted here and reported once
        // after the download.
        if (::fstat(draft->fd(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != received ||
            (st.st_mode & 07777) != 0600)
          behind.push_back(received);
      },
      nullptr);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(received, payload.size());
  EXPECT_TRUE(behind.empty()) << behind.size() << " pieces were not written as they arrived";
  EXPECT_EQ(pelmo_desktop_test::read_text(program_), old_program_);  // not before the commit
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) names.push_back(e.path().filename());
  // The program and its draft. They share a folder, so the draft can take the program's place by a
  // rename within one file system.
  EXPECT_EQ(names.size(), 2u);
  // From here on the program's path holds the new bytes, with the old program's mode 0751 instead
  // of the draft's 0600.
  ASSERT_TRUE(draft->commit());
  EXPECT_EQ(pelmo_desktop_test::read_text(program_), payload);
  struct stat st{};
  ASSERT_EQ(::stat(program_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  expect_only_the_program();
}

TEST_F(UpdateCheck, ADownloadCutShortLeavesTheProgramAsItWas) {
  // The body ends before its announced length, so the failure comes from the transfer, ahead of
  // any look at the signature.
  publish("0.4.0", std::string(1 << 20, 'n'), {}, pelmo_test::BodyEnd::CutShort);
  dialogs_.answer(true);
  dialogs_.answer(true);  // open the download page
  run_check(false);
  const auto errors = log_.messages(level_enum::err);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "update to 0.4.0 failed: Transferred a partial file");
  EXPECT_EQ(dialogs_.shown().back().message, failed_install_message("0.4.0", "Transferred a partial file"));
  // The second queued yes goes to the failure offer, and the address opened is the one from the
  // App's settings.
  EXPECT_EQ(opened(), std::vector<std::string>{"https://pelmo.invalid/download"});
  EXPECT_EQ(pelmo_desktop_test::read_text(program_), old_program_);
  EXPECT_TRUE(restarted().empty());
  expect_only_the_program();
}

// An update the user takes holds the program from the answer on, so that
// closing its last window meanwhile does not end it half-way: until the
// restart, or until the failure has been told and its dialog closed. "Later"
// holds nothing.
TEST_F(UpdateCheck, AnInstallationHoldsTheProgramUntilItRestartsOrItsFailureIsAnswered) {
  struct Case {
    const char* what;
    pelmo_test::BodyEnd end;
    std::vector<bool> answers;
    std::vector<std::string> events;
  };
  // The test's restart reports a failure, so even the "installed" case goes on to a failure
  // dialog. In both cases that install, the hold must end after that dialog has been answered,
  // which puts "released" last.
  const std::vector<Case> cases = {
      {"later", pelmo_test::BodyEnd::Length, {false}, {"dialog Update Pelmo"}},
      {"installed",
       pelmo_test::BodyEnd::Length,
       {true, false},
       {"dialog Update Pelmo", "held", "restart", "dialog Pelmo update", "released"}},
      {"download cut short",
       pelmo_test::BodyEnd::CutShort,
       {true, false},
       {"dialog Update Pelmo", "held", "dialog Pelmo update", "released"}},
  };
  for (const auto& c : cases) {
    // A fresh list for each case. The functions below refer to it and to note, so they are set
    // again in every round and must not be called after it.
    std::vector<std::string> events;
    auto note = [this, &events](std::string event) {
      std::lock_guard lock(mutex_);
      events.push_back(std::move(event));
    };
    // Noted once when the hold is taken and once when it is let go, which places both moments
    // among the dialogs and the restart.
    app_.hold_program = [&note] {
      note("held");
      return window::RunHold([&note] { note("released"); });
    };
    app_.restart = [&note](const std::filesystem::path&) {
      note("restart");
      return std::string("restart stopped by the test");
    };
    // Wraps the scripted dialogs, noting the title before the answer is given, so that a dialog
    // always stands ahead of what its answer sets off.
    app_.show_dialog = [&note, show = dialogs_.show()](MessageDialog d, std::function<void(bool)> answer) {
      note("dialog " + d.title);
      show(std::move(d), std::move(answer));
    };
    // The App still counts as 0.3.0 after an installation, so 0.4.0 is offered again in the next
    // round.
    publish("0.4.0", std::string(1 << 20, 'n'), {}, c.end);
    for (bool yes : c.answers) dialogs_.answer(yes);
    run_check(false);
    std::lock_guard lock(mutex_);
    EXPECT_EQ(events, c.events) << c.what;
  }
}

TEST_F(UpdateCheck, FailedChecksWarnAndOnlyInteractiveOnesSayIt) {
  struct Case {
    const char* what;
    int status;
    std::string manifest;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"no entry for this platform", 200,
       R"({"version":"0.4.0","platforms":{"windows-x86_64":{"url":"https://127.0.0.1/x","signature":"s"}}})",
       fmt::format("the update manifest has no release for {}", platform_key())});
  cases.push_back({"no manifest", 404, "gone", "the update server answered HTTP 404"});
  cases.push_back({"not JSON", 200, "<html>", "the update manifest cannot be read: expected value at line 1 column 1"});
  // The object is 16 characters long, and the missing field is noticed at its closing brace, hence
  // column 16.
  cases.push_back({"no version", 200, R"({"platforms":{}})",
                   "the update manifest cannot be read: missing field `version` at line 1 column 16"});
  cases.push_back({"a version that is not semantic", 200, R"({"version":"v0.4","platforms":{}})",
                   "the update manifest's version is not a semantic version: a version has three numbers: "
                   "major.minor.patch"});
  // The manifest itself came over https, but the address inside it is checked separately, before
  // anything is offered.
  cases.push_back(
      {"a plain http download", 200,
       fmt::format(R"({{"version":"0.4.0","platforms":{{"{}":{{"url":"http://127.0.0.1/x","signature":"s"}}}}}})",
                   platform_key()),
       fmt::format("the update manifest's download for {} is not an https address", platform_key())});
  for (const auto& c : cases) {
    server_.answer(kManifestPath, {c.status, c.manifest});
    run_check(false);
    EXPECT_EQ(log_.messages(level_enum::warn).back(), "update check failed: " + c.error) << c.what;
    EXPECT_TRUE(dialogs_.shown().empty()) << c.what;
  }
  // The first failure is repeated with the interactive flag set: the cause is the same, but now
  // the user is told and offered the download page.
  server_.answer(kManifestPath, {cases[0].status, cases[0].manifest});
  run_check(true);
  auto shown = dialogs_.shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Pelmo update");
  EXPECT_EQ(shown[0].message, "Pelmo could not check for updates: " + cases[0].error +
                                  "\n\nThe latest version is always on the download page.");
  EXPECT_EQ(shown[0].buttons, (std::vector<std::string>{"Open the download page", "Close"}));
}

TEST_F(UpdateCheck, AServerWithAnUntrustedCertificateFailsTheCheck) {
  publish("0.4.0", "the new program");
  // Leaves out the certificate authority that run_check passes, so the connection fails before the
  // manifest is read.
  run_task(check(app_, false));  // the system's certificates only
  EXPECT_EQ(log_.messages(level_enum::warn).back(),
            "update check failed: SSL peer certificate or SSH remote key was not OK");
}

TEST_F(UpdateCheck, PelmoUpdateUrlReplacesTheEndpointAndIsNeverLogged) {
  publish("0.3.0", "the same program");
  // A manifest of the other shape, with the address and signature at the top level and no list of
  // platforms. Its version equals the running one, so the check ends there and downloads nothing.
  server_.answer("/override.json", {200, R"({"version":"0.3.0","url":"https://127.0.0.1/x","signature":"s"})"});
  // A configured endpoint that must not be asked while the variable is set.
  app_.updater.endpoints = {server_.url("/configured.json")};
  struct Case {
    std::string value;
    std::string warning;  // empty: the check succeeds
    std::vector<std::string> asked;
  };
  const std::vector<Case> cases = {
      {server_.url("/override.json"), "", {"/override.json"}},
      {"http" + server_.url("/override.json").substr(5), "update check failed: update endpoints must use https", {}},
      {"not an address", "update check failed: PELMO_UPDATE_URL: relative URL without a base", {}},
      {"https://127.0.0.1:99999/", "update check failed: PELMO_UPDATE_URL: invalid port number", {}},
      {" " + server_.url("/override.json") + " ", "", {"/override.json"}},  // handed to the parser as it is
      {"", "update check failed: PELMO_UPDATE_URL: relative URL without a base", {}},
      {"https://127.0.0.1/\xff\xfe", "", {"/configured.json"}},  // not Unicode: ignored
  };
  for (const auto& c : cases) {
    // The server's list of requests keeps growing, so its length beforehand marks where this
    // case's requests begin.
    const auto before = server_.requests().size();
    ::setenv("PELMO_UPDATE_URL", c.value.c_str(), 1);
    run_check(false);
    const auto all = server_.requests();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), c.asked) << c.value;
    if (c.warning.empty()) {
      EXPECT_EQ(log_.messages(level_enum::info).back(), "update check: 0.3.0 is the latest") << c.value;
    } else {
      EXPECT_EQ(log_.messages(level_enum::warn).back(), c.warning) << c.value;
    }
  }
  // The word is part of the address in the variable, so a log line that gave the address away
  // would contain it. Every level is searched, not just the warnings.
  for (auto level : {level_enum::trace, level_enum::debug, level_enum::info, level_enum::warn, level_enum::err})
    for (const auto& line : log_.messages(level)) EXPECT_EQ(line.find("override"), std::string::npos) << line;
}

TEST_F(UpdateCheck, ProgressLinesComeEveryTwoMebibytes) {
  struct Case {
    const char* what;
    std::size_t size;
    pelmo_test::BodyEnd end;
    std::vector<std::string> lines;
  };
  // Five MiB pass the marks at 2 and 4, and the last one brings no line of its own. Without a
  // length the total is a question mark, and one byte short of 2 MiB stays silent.
  const std::vector<Case> cases = {
      {"5 MiB with a length", 5u << 20, pelmo_test::BodyEnd::Length, {"update: 2 of 5 MB", "update: 4 of 5 MB"}},
      {"5 MiB without a length", 5u << 20, pelmo_test::BodyEnd::Close, {"update: 2 of ? MB", "update: 4 of ? MB"}},
      {"less than 2 MiB", (2u << 20) - 1, pelmo_test::BodyEnd::Length, {}},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so the whole list can be compared without the lines of earlier
    // rounds.
    pelmo_test::LogCapture log(kTarget);
    publish("0.4.0", std::string(c.size, 'p'), {}, c.end);
    dialogs_.answer(true);
    run_check(false);
    std::vector<std::string> expected = {"downloading Pelmo 0.4.0"};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    expected.push_back("update: downloaded, installing");
    expected.push_back("Pelmo 0.4.0 installed; restarting");
    EXPECT_EQ(log.messages(level_enum::info), expected) << c.what;
  }
}

TEST_F(UpdateCheck, TheUpdaterRefusesBadSettingsAndAReleaseNotNewer) {
  struct Case {
    const char* what;
    UpdaterSettings settings;
    std::string error;
  };
  // Building checks the settings by themselves: each of these fails before any server is asked.
  const std::vector<Case> cases = {
      {"no endpoint", {{}, signer_.public_key_setting()}, "no update endpoint is configured"},
      {"a plain http endpoint", {{"http://127.0.0.1/pelmo/latest.json"}, signer_.public_key_setting()},
       "update endpoints must use https"},
      {"an endpoint that is no address", {{"latest.json"}, signer_.public_key_setting()},
       "an update endpoint is not a valid address: relative URL without a base"},
      {"a key that is not minisign's", {{server_.url(kManifestPath)}, "RWQ"}, "the update public key is not a minisign public key"},
  };
  for (const auto& c : cases) {
    auto built = Updater::build({c.settings, std::chrono::seconds(30), {}}, app_.version);
    ASSERT_FALSE(built) << c.what;
    EXPECT_EQ(built.error(), c.error) << c.what;
  }
  // A release record that is not newer is never downloaded, whoever made it.
  auto updater = Updater::build({app_.updater, std::chrono::seconds(30), server_.ca_file()}, app_.version);
  ASSERT_TRUE(updater);
  publish("0.3.0", "an old program");
  for (const char* version : {"0.3.0", "0.2.0"}) {
    // Made by hand, as if a check had returned it, because a real check would not offer a version
    // that is not newer. The download has to apply the rule again for itself.
    Release old{*parse_semver(version), std::nullopt, std::nullopt, server_.url(kDownloadPath),
                signer_.sign_release("x", version)};
    pelmo_test::TempDir scratch;
    pelmo_core::Fd file(::open((scratch / "download").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    auto got = updater->download(old, file.get(), nullptr, nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), fmt::format("Pelmo {} is not newer than the running 0.3.0", version));
  }
  // Neither building nor refusing sent a request, so the version is compared before the transfer
  // starts.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(UpdateCheck, AProgramFileThatCannotBeReplacedFailsTheInstall) {
  // The folder does not exist, so no draft can be created beside the program. The fixture's own
  // program file lies elsewhere and must stay untouched.
  app_.program = dir_ / "gone" / "pelmo-desktop";
  publish("0.4.0", "the new program");
  dialogs_.answer(true);
  run_check(false);
  const std::string error = app_.program.string() + " cannot be replaced: No such file or directory";
  EXPECT_EQ(log_.messages(level_enum::err), std::vector<std::string>{"update to 0.4.0 failed: " + error});
  EXPECT_EQ(dialogs_.shown().back().message, failed_install_message("0.4.0", error));
  EXPECT_TRUE(restarted().empty());
  expect_only_the_program();
}

TEST(UpdateProgress, OneChunkOfFiveMebibytesGivesOneLine) {
  pelmo_test::LogCapture log(kTarget);
  DownloadProgress progress;
  // A single chunk that passes the marks at 2 and 4 gives one line with the amount actually
  // received, not a line for each mark.
  progress.on_chunk(5u << 20, 5u << 20);
  EXPECT_EQ(log.messages(level_enum::info), std::vector<std::string>{"update: 5 of 5 MB"});
}

TEST(UpdateProgress, TheMarkMovesWhenInfoLinesAreFilteredOut) {
  DownloadProgress progress;
  {
    pelmo_test::LogCapture quiet(kTarget, level_enum::warn);
    // Passes the 2 MiB mark while info lines are filtered out. The mark must move to 3 MiB all the
    // same, or the next chunk would bring a line at 4.
    progress.on_chunk(3u << 20, std::nullopt);
  }
  pelmo_test::LogCapture log(kTarget);
  progress.on_chunk(1u << 20, std::nullopt);  // 4 MiB in all, but only 1 MiB since the mark
  EXPECT_TRUE(log.messages(level_enum::info).empty());
  // Five MiB in all and two since the mark, so a line is due again.
  progress.on_chunk(1u << 20, std::nullopt);
  EXPECT_EQ(log.messages(level_enum::info), std::vector<std::string>{"update: 5 of ? MB"});
}

TEST(UpdateOffer, TheNotesAreTrimmedOrLeftOut) {
  Release release{*parse_semver("0.4.0"), std::nullopt, std::nullopt, "", ""};
  const std::string bare =
      "Pelmo 0.4.0 is available. This is 0.3.0.\n\nInstall it now? Pelmo restarts and reconnects to the same server.";
  EXPECT_EQ(offer_message(release, "0.3.0"), bare);
  // The no-break and em spaces count as blank as well. Notes that trim to nothing must leave out
  // their paragraph, not leave an empty one.
  for (const char* blank : {"", " ", " \n\t\r\n ", "\u00a0\u2003"}) {
    release.notes = blank;
    EXPECT_EQ(offer_message(release, "0.3.0"), bare) << blank;
  }
  release.notes = "  \n Fixes the map view. \n\n";
  EXPECT_EQ(offer_message(release, "0.3.0"),
            "Pelmo 0.4.0 is available. This is 0.3.0.\n\nFixes the map view.\n\nInstall it now? Pelmo restarts and "
            "reconnects to the same server.");
}

TEST(UpdateDialogs, AQuestionNeverShownIsNo) {
  App app;
  // The dialog service drops the question without answering it.
  app.show_dialog = [](MessageDialog, std::function<void(bool)>) {};
  EXPECT_FALSE(run_task(ask(app, "Update Pelmo", "m", "Install and restart", "Later")));
  // With no dialog function set at all, the question must likewise come back as a no.
  app.show_dialog = nullptr;
  EXPECT_FALSE(run_task(ask(app, "Update Pelmo", "m", "Install and restart", "Later")));
}

TEST(UpdateDialogs, TwoOpenQuestionsAreAnsweredEachToItsOwnCaller) {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::function<void(bool)>>> open;
  App app;
  app.show_dialog = [&](MessageDialog d, std::function<void(bool)> answer) {
    std::lock_guard lock(mutex);
    // The answer is kept instead of called, so both questions are open at the same time.
    open.emplace_back(d.message, std::move(answer));
  };
  std::promise<bool> first, second;
  // A coroutine made from a lambda reaches its captures through the lambda object, so asker is a
  // named local that lives until both results are in. The message is taken by value and so belongs
  // to the coroutine.
  auto asker = [&app](std::string message, std::promise<bool>* out) -> boost::asio::awaitable<void> {
    out->set_value(co_await ask(app, "Update Pelmo", message, "Install and restart", "Later"));
  };
  boost::asio::co_spawn(shell_runtime().context(), asker("first", &first), boost::asio::detached);
  boost::asio::co_spawn(shell_runtime().context(), asker("second", &second), boost::asio::detached);
  // The lock is released at the end of each turn, which lets the dialog function add its entry
  // between two looks.
  for (;;) {
    std::lock_guard lock(mutex);
    if (open.size() == 2) break;
  }
  {
    std::lock_guard lock(mutex);
    // The two may have opened in either order, so the reply is chosen by the message. Different
    // answers would expose replies handed to the wrong caller.
    for (auto& [message, answer] : open) answer(message == "second");
  }
  EXPECT_FALSE(first.get_future().get());
  EXPECT_TRUE(second.get_future().get());
}

TEST_F(UpdateCheck, TheDownloadPageOfferOpensTheBrowserOrLogsWhyNot) {
  dialogs_.answer(false);
  run_task(offer_download_page(app_, "m"));
  EXPECT_TRUE(opened().empty());
  dialogs_.answer(true);
  run_task(offer_download_page(app_, "m"));
  EXPECT_EQ(opened(), std::vector<std::string>{"https://pelmo.invalid/download"});
  EXPECT_TRUE(log_.messages(level_enum::err).empty());
  // From here on the browser function fails with this text, which must reach the log unchanged.
  browser_error_ = "Could not open a browser: No such file or directory";
  dialogs_.answer(true);
  run_task(offer_download_page(app_, "m"));
  EXPECT_EQ(log_.messages(level_enum::err), std::vector<std::string>{browser_error_});
  // One offer for each of the three calls: the browser's failure goes to the log without a further
  // dialog.
  EXPECT_EQ(dialogs_.shown().size(), 3u);  // nothing more is shown
}

TEST(UpdateInstallTurn, OneInstallationAtATimeInTheOrderAsked) {
  std::mutex mutex;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard lock(mutex);
    order.push_back(std::move(what));
  };
  // Two signals steer the first coroutine: held tells the test that it has the turn, and let_go
  // tells it to finish.
  std::promise<void> held;
  std::promise<void> let_go;
  auto let_go_future = let_go.get_future().share();
  std::promise<void> second_done;
  boost::asio::co_spawn(
      shell_runtime().context(),
      [&]() -> boost::asio::awaitable<void> {
        // The turn belongs to this local and passes on when the coroutine ends, so "first out" is
        // noted while it is still held and the second cannot get in ahead of it.
        InstallTurn turn = co_await wait_for_install_turn();
        note("first in");
        held.set_value();
        // Captures by pointer: g++ 12 destroys a lambda temporary in a co_await twice.
        co_await on_blocking_pool([waited = &let_go_future] {
          waited->wait();
          return 0;
        });
        note("first out");
      },
      boost::asio::detached);
  // The second must not ask before the first has the turn, or the order would be left to chance.
  held.get_future().wait();
  boost::asio::co_spawn(
      shell_runtime().context(),
      [&]() -> boost::asio::awaitable<void> {
        InstallTurn turn = co_await wait_for_install_turn();
        note("second in");
        second_done.set_value();
      },
      boost::asio::detached);
  // Gives the second coroutine time to get in if the turn failed to hold it back. A slow machine
  // can only make this check weaker, not fail it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, std::vector<std::string>{"first in"});  // the second waits
  }
  let_go.set_value();
  // Waits until the second has noted its entry, so that the list is complete when it is compared.
  second_done.get_future().wait();
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, (std::vector<std::string>{"first in", "first out", "second in"}));
}

}  // namespace
}  // namespace pelmo_desktop::update
