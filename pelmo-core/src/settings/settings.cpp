/*
 * Converts settings records to and from JSON by handing them to the json layer, which works from
 * the descriptions in settings_json.h.
 */
#include "settings/settings.h"

#include "settings/settings_json.h"

namespace pelmo_core::settings {
namespace {

// Shared by both from_json methods: a reader error becomes the project's general error type, and a
// parsed record is moved out.
template <class T>
Result<T> read_settings(std::string_view text) {
  auto settings = json::read<T>(text);
  if (!settings) return std::unexpected(settings.error().to_error());
  return std::move(*settings);
}

}  // namespace

std::string_view to_string(SnmpVersion version) {
  return json::variant_name(version);
}

Result<PingSettings> PingSettings::from_json(std::string_view text) {
  return read_settings<PingSettings>(text);
}

std::string PingSettings::to_json() const { return json::to_json(*this); }

Result<SnmpSettings> SnmpSettings::from_json(std::string_view text) {
  return read_settings<SnmpSettings>(text);
}

std::string SnmpSettings::to_json() const { return json::to_json(*this); }

}  // namespace pelmo_core::settings
