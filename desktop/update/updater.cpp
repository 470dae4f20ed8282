/*
 * Finds a newer release and fetches its program, taking it only once size, signature and signed
 * version have passed. build() settles the endpoints and key up front, so check() and download()
 * work from parsed values. check() yields the Release that a caller hands to download(), and both
 * get their transfer settings from options(). The object holds no state that changes between
 * calls.
 */
#include "update/updater.h"

#include <fmt/format.h>

#include "common/url.h"

namespace pelmo_desktop::update {

std::expected<Updater, std::string> Updater::build(UpdaterSetup setup, SemVer running) {
  if (setup.settings.endpoints.empty()) return std::unexpected(std::string("no update endpoint is configured"));
  std::vector<std::string> endpoints;
  for (const auto& text : setup.settings.endpoints) {
    // The address itself stays out of the message: it may carry what the log must not show.
    auto url = parse_url(text);
    // One bad endpoint refuses the whole list, even when the others are usable.
    if (!url) return std::unexpected("an update endpoint is not a valid address: " + url.error());
    if (url->scheme != "https") return std::unexpected(std::string("update endpoints must use https"));
    endpoints.push_back(url->text());
  }
  auto key = read_public_key_setting(setup.settings.pubkey);
  if (!key) return std::unexpected(key.error());
  return Updater(std::move(endpoints), *key, std::move(setup), std::move(running));
}

TransferOptions Updater::options(std::size_t limit) const {
  TransferOptions o;
  // The limit holds per request, so at the default 30 s two silent endpoints can keep check()
  // blocked for about 60 s.
  o.timeout = setup_.timeout;
  o.limit = limit;
  o.user_agent = "pelmo-desktop/" + running_.text();
  o.ca_file = setup_.ca_file;
  return o;
}

std::expected<std::optional<Release>, std::string> Updater::check() const {
  std::string failure;
  for (const auto& endpoint : endpoints_) {
    auto body = https_get(endpoint, options(kManifestLimit));
    if (!body) {
      failure = body.error();
      continue;
    }
    auto release = read_manifest(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()),
                                 platform_key());
    if (!release) {
      failure = release.error();
      continue;
    }
    // The first readable manifest decides: if it is not newer, later endpoints are not asked.
    if (!is_newer(release->version, running_)) return std::nullopt;
    return std::optional<Release>(std::move(*release));
  }
  // build() refuses an empty list, so at least one endpoint has failed and set this text.
  return std::unexpected(failure);
}

std::expected<void, std::string> Updater::download(const Release& release, int fd, const OnChunk& on_chunk,
                                                   const std::function<void()>& on_downloaded) const {
  // Checked again here because the caller supplies `release`, which need not come straight from
  // check().
  if (!is_newer(release.version, running_))
    return std::unexpected(
        fmt::format("Pelmo {} is not newer than the running {}", release.version.text(), running_.text()));
  auto url = parse_url(release.url);
  if (!url || url->scheme != "https") return std::unexpected(std::string("the update's address is not an https address"));
  TransferOptions o = options(kProgramLimit);
  o.on_chunk = on_chunk;
  auto size = https_get_to_file(url->text(), o, fd);
  if (!size) return std::unexpected(size.error());
  // Runs before the empty check, so a zero-byte download reports completion too and then fails.
  if (on_downloaded) on_downloaded();
  if (*size == 0) return std::unexpected(std::string("the update's download is empty"));
  auto comment = verify_minisign_file(key_, release.signature, fd);
  if (!comment) return std::unexpected(comment.error());
  // The manifest's version is only a claim; requiring it in the signed comment keeps an older
  // signed program from passing under a newer number.
  return require_version_in_comment(*comment, release.version.text());
}

}  // namespace pelmo_desktop::update
