// libFuzzer target for the typed binder: any text binds to each record type
// of the request bodies or gives an error, never a crash; the streaming and
// the tree forms agree; and a bound record survives writing and binding again
// unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "engine/settings_json.h"
#include "json/bind.h"
#include "json/reader.h"
#include "store/inputs.h"
#include "store/records.h"

using namespace pelmo_core;
namespace st = pelmo_core::store;

// The bodies' records in the shape the API binds them: required names, the
// rest optional with the record's defaults.
namespace pelmo_core::json {

template <>
struct Variants<st::MapItemKind> {
  static constexpr std::string_view names[] = {"device", "submap", "label"};
  static constexpr st::MapItemKind values[] = {st::MapItemKind::Device, st::MapItemKind::Submap,
                                               st::MapItemKind::Label};
};

template <>
struct Record<st::DeviceInput> {
  using R = st::DeviceInput;
  static constexpr std::string_view name = "DeviceInput";
  static constexpr auto fields = std::tuple{
      required("name", &R::name),           required("address", &R::address),
      optional("ping", &R::ping),           optional("snmp", &R::snmp),
      optional("tags", &R::tags),           optional("notes", &R::notes),
      optional("parent_id", &R::parent_id), optional("map_x", &R::map_x),
      optional("map_y", &R::map_y),         optional("source_id", &R::source_id),
      optional("paused", &R::paused)};
};

template <>
struct Record<st::MapInput> {
  using R = st::MapInput;
  static constexpr std::string_view name = "MapInput";
  static constexpr auto fields = std::tuple{
      required("name", &R::name),           optional("sort_order", &R::sort_order),
      optional("source_id", &R::source_id), optional("start_item_id", &R::start_item_id),
      optional("locked", &R::locked),       optional("paused", &R::paused)};
};

template <>
struct Record<st::MapItemInput> {
  using R = st::MapItemInput;
  static constexpr std::string_view name = "MapItemInput";
  static constexpr auto fields = std::tuple{
      required("kind", &R::kind),         optional("device_id", &R::device_id),
      optional("submap_id", &R::submap_id), optional("label", &R::label),
      required("x", &R::x),               required("y", &R::y),
      optional("font_px", &R::font_px),   optional("lines", &R::lines),
      optional("color", &R::color),       optional("source_id", &R::source_id)};
};

template <>
struct Record<st::MapItemStyle> {
  using R = st::MapItemStyle;
  static constexpr std::string_view name = "MapItemStyle";
  static constexpr auto fields = std::tuple{optional("label", &R::label),
                                            optional("font_px", &R::font_px),
                                            optional("color", &R::color)};
};

template <>
struct Record<st::LinkInput> {
  using R = st::LinkInput;
  static constexpr std::string_view name = "LinkInput";
  static constexpr auto fields = std::tuple{
      required("from_item_id", &R::from_item_id), required("to_item_id", &R::to_item_id),
      optional("kind", &R::kind),                 optional("backup", &R::backup),
      optional("speed_bps", &R::speed_bps),       optional("source_id", &R::source_id)};
};

template <>
struct Record<st::User> {
  using R = st::User;
  static constexpr std::string_view name = "User";
  static constexpr auto fields = std::tuple{
      required("id", &R::id),
      required("username", &R::username),
      required("role", &R::role),
      optional("has_password", &R::has_password),
      optional("disabled", &R::disabled),
      optional("created_at", &R::created_at),
      optional("last_login_at", &R::last_login_at)};
};

template <>
struct Record<st::ApiToken> {
  using R = st::ApiToken;
  static constexpr std::string_view name = "ApiToken";
  static constexpr auto fields = std::tuple{
      required("id", &R::id),           required("user_id", &R::user_id),
      optional("username", &R::username), required("name", &R::name),
      optional("prefix", &R::prefix),   optional("created_at", &R::created_at),
      optional("created_by", &R::created_by), optional("last_used_at", &R::last_used_at),
      optional("revoked_at", &R::revoked_at)};
};

template <>
struct Record<st::DeviceCredential> {
  using R = st::DeviceCredential;
  static constexpr std::string_view name = "DeviceCredential";
  static constexpr auto fields = std::tuple{
      required("scope_kind", &R::scope_kind), required("scope_id", &R::scope_id),
      required("kind", &R::kind),             optional("access", &R::access),
      optional("username", &R::username),     optional("secret_enc", &R::secret_enc),
      optional("updated_by", &R::updated_by)};
};

}  // namespace pelmo_core::json

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The record as written (every form compares by its written text, since the
// input records have no equality of their own).
template <class T>
void bind(std::string_view text, const json::ReadResult<json::Value>& tree) {
  auto streamed = json::read<T>(text);
  if (tree) {
    auto from_tree = json::from_value<T>(*tree);
    check(streamed.has_value() == from_tree.has_value());
    if (streamed) check(json::to_json(*streamed) == json::to_json(*from_tree));
  }
  if (!streamed) {
    check(!streamed.error().message.empty());
    return;
  }
  std::string written = json::to_json(*streamed);
  auto again = json::read<T>(written);
  check(again.has_value() && json::to_json(*again) == written);
  auto pretty = json::read<T>(json::to_json(*streamed, json::Layout::Pretty));
  check(pretty.has_value() && json::to_json(*pretty) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = json::parse(text);
  bind<engine::PingSettings>(text, tree);
  bind<engine::SnmpSettings>(text, tree);
  bind<st::DeviceInput>(text, tree);
  bind<st::MapInput>(text, tree);
  bind<st::MapItemInput>(text, tree);
  bind<st::MapItemStyle>(text, tree);
  bind<st::LinkInput>(text, tree);
  bind<st::User>(text, tree);
  bind<st::ApiToken>(text, tree);
  bind<st::DeviceCredential>(text, tree);
  bind<std::vector<std::string>>(text, tree);
  bind<std::map<std::string, std::vector<std::int64_t>>>(text, tree);
  bind<std::vector<std::optional<double>>>(text, tree);

  auto ping = engine::PingSettings::from_json(text);
  if (ping) {
    auto back = engine::PingSettings::from_json(ping->to_json());
    check(back && *back == *ping);
  }
  auto snmp = engine::SnmpSettings::from_json(text);
  if (snmp) {
    auto back = engine::SnmpSettings::from_json(snmp->to_json());
    check(back && *back == *snmp);
  }
  return 0;
}
