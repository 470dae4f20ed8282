/*
 * Reads and writes the two display labels of the user interface, which are kept as settings in the
 * store. A write stores the labels that were sent and then reads both back through
 * read_ui_settings, the same path a plain read takes, so both routes answer with defaults filled
 * in.
 */
#include "api/maps/ui_settings.h"

#include "frame/extract.h"
#include "api/maps/requests.h"
#include "state/change_applier.h"
#include "store/events_settings.h"
#include "base/text.h"

namespace pelmod::api {
namespace {

namespace store = pelmo_core::store;

constexpr std::string_view kRegionsKey = "ui.regions_label";
constexpr std::string_view kSitesKey = "ui.sites_label";
constexpr std::size_t kLabelChars = 32;

// Covers the ranges 0x00 to 0x1f and 0x7f to 0x9f, so tabs and line breaks count as control
// characters.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

Checked<std::string> read_label(store::Connection& connection, std::string_view key, std::string_view fallback) {
  auto value = store::get_setting(connection, key);
  if (!value) return std::unexpected(store_error(value.error()));
  // A missing setting and an empty one both give the fallback. Sending "  " for the regions label
  // therefore resets it: it is trimmed to nothing, stored empty, and read back as "Regions".
  if (!*value || (*value)->empty()) return std::string(fallback);
  return std::move(**value);
}

Checked<void> put_label(store::Connection& connection, std::string_view key, const std::optional<std::string>& sent) {
  // An absent label means leave the stored one as it is, which differs from sending an empty one.
  if (!sent) return {};
  auto label = check_label(*sent);
  if (!label) return std::unexpected(label.error());
  if (auto put = store::put_setting(connection, key, *label); !put) return std::unexpected(store_error(put.error()));
  return {};
}

}  // namespace

Checked<UiSettings> read_ui_settings(store::Connection& connection) {
  auto regions = read_label(connection, kRegionsKey, "Regions");
  if (!regions) return std::unexpected(regions.error());
  auto sites = read_label(connection, kSitesKey, "Sites");
  if (!sites) return std::unexpected(sites.error());
  return UiSettings{std::move(*regions), std::move(*sites)};
}

Checked<std::string> check_label(std::string_view label) {
  // Trimmed before counting, so 32 letters with spaces around them still fit.
  const std::string_view trimmed = pelmo_core::text::trim(label);
  bool fits = pelmo_core::text::count_code_points(trimmed) <= kLabelChars;
  // The loop has no step of its own: decode_utf8 moves pos forward. It is skipped when the label
  // is too long, and stops at the first control character or malformed sequence.
  for (std::size_t pos = 0; fits && pos < trimmed.size();) {
    auto c = pelmo_core::text::decode_utf8(trimmed, pos);
    fits = c && !is_control(*c);
  }
  if (!fits) return std::unexpected(ApiError(400, "a label is at most 32 characters on one line"));
  return std::string(trimmed);
}

Checked<Response> get_ui_settings(const server::AppState& state, const Request&) {
  return write_ui_settings(with_store(state, [&](store::Connection& db) { return read_ui_settings(db); }));
}

Checked<Response> put_ui_settings(const server::AppState& state, const Request& request) {
  auto body = json_body<UiSettings>(request);
  if (!body) return std::unexpected(body.error());
  Checked<UiSettings> stored = with_store(state, [&](store::Connection& db) -> Checked<UiSettings> {
    if (auto put = put_label(db, kRegionsKey, body->regions_label); !put) return std::unexpected(put.error());
    if (auto put = put_label(db, kSitesKey, body->sites_label); !put) return std::unexpected(put.error());
    return read_ui_settings(db);
  });
  if (stored) server::apply_changes(state, false, true);
  return write_ui_settings(std::move(stored));
}

}  // namespace pelmod::api
