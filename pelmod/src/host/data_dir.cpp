/*
 * Chooses the folder for the daemon's data and creates it on request. choose_data_dir decides from
 * its arguments alone; default_data_dir feeds it the environment, the password database and the
 * temporary folder. create_data_dir recognises a path under the per-user temporary folder and
 * claims that folder before creating anything inside it.
 */
#include "host/data_dir.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "base/private_file.h"

namespace pelmod {
namespace {

using pelmo_core::Error;
using pelmo_core::Result;

constexpr std::string_view kFolderName = "Pelmo";

std::optional<std::string_view> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

std::optional<std::string> home_of_user() {
  // An empty HOME counts as unset and leads to the password database; a relative one is returned
  // here and passed over later by choose_data_dir.
  if (auto home = env("HOME"); home && !home->empty()) return std::string(*home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no size, hence the fallback of 16384 bytes.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // An unknown user is no error for getpwuid_r: it returns 0 and leaves found null.
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return std::nullopt;
  }
  // Copied because pw_dir points into the buffer, which ends with this function.
  return std::string(found->pw_dir);
}

std::filesystem::path temp_folder() {
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : temp;
}

bool is_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto p = path.lexically_normal();
  auto f = folder.lexically_normal();
  // Compares whole path components, so /tmp/pelmo-1000/Pelmo lies within /tmp/pelmo-1000 but
  // /tmp/pelmo-10001 does not. The comparison is textual and resolves no links.
  auto [end, rest] = std::mismatch(f.begin(), f.end(), p.begin(), p.end());
  return end == f.end();
}

// Makes the per-user temporary folder, or checks the one already there.
Result<void> claim_user_temp_dir(const std::filesystem::path& dir) {
  // EEXIST is let through because the checks below judge a folder that was already there.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return pelmo_core::fail(std::system_category().message(errno));
  }
  struct stat st {};
  // lstat describes a link itself, not its target, so a link fails the S_ISDIR test below.
  if (::lstat(dir.c_str(), &st) != 0) return pelmo_core::fail(std::system_category().message(errno));
  if (st.st_uid != geteuid()) return pelmo_core::fail(fmt::format("{} is owned by another user", dir.string()));
  // Any group or other permission bit refuses the folder: 0755 & 077 leaves 055, while 0700 leaves
  // 0.
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0) {
    return pelmo_core::fail(fmt::format("{} is not a private folder", dir.string()));
  }
  return {};
}

}  // namespace

std::filesystem::path choose_data_dir(std::optional<std::string_view> xdg_data_home,
                                      std::optional<std::string_view> home, const std::filesystem::path& temp,
                                      uid_t uid) {
  // Relative values are invalid by the base-directory rules and are ignored.
  if (xdg_data_home && !xdg_data_home->empty() && xdg_data_home->front() == '/') {
    return std::filesystem::path(*xdg_data_home) / kFolderName;
  }
  if (home && !home->empty() && home->front() == '/') {
    return std::filesystem::path(*home) / ".local" / "share" / kFolderName;
  }
  // For uid 1000 and /tmp this gives /tmp/pelmo-1000/Pelmo. The middle name must match
  // user_temp_dir, or create_data_dir would not claim the folder.
  return temp / fmt::format("pelmo-{}", uid) / kFolderName;
}

std::filesystem::path user_temp_dir() { return temp_folder() / fmt::format("pelmo-{}", geteuid()); }

std::filesystem::path default_data_dir() {
  std::optional<std::string> home = home_of_user();
  return choose_data_dir(env("XDG_DATA_HOME"), home ? std::optional<std::string_view>(*home) : std::nullopt,
                         temp_folder(), geteuid());
}

Result<void> create_data_dir(const std::filesystem::path& dir) {
  std::string word = fmt::format("create {}", dir.string());
  std::filesystem::path shared = user_temp_dir();
  if (is_within(dir, shared)) {
    if (auto claimed = claim_user_temp_dir(shared); !claimed) return pelmo_core::fail_with(claimed, word);
  }
  if (auto made = pelmo_core::create_private_dirs(dir); !made) return pelmo_core::fail_with(made, word);
  return {};
}

}  // namespace pelmod
