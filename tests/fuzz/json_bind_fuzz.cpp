// libFuzzer target for the typed binder: any text binds to each request body
// record, as the API declares it, or gives an error, never a crash; the
// streaming and the tree forms agree; and a bound record survives writing and
// binding again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "access/requests.h"
#include "api/devices/requests.h"
#include "api/maps/requests.h"
#include "settings/settings_json.h"
#include "json/bind.h"
#include "json/reader.h"

using namespace pelmo_core;
namespace st = pelmo_core::store;
namespace api = pelmod::api;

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
  bind<settings::PingSettings>(text, tree);
  bind<settings::SnmpSettings>(text, tree);
  bind<st::DeviceInput>(text, tree);
  bind<api::NewDevice>(text, tree);
  bind<api::Paused>(text, tree);
  bind<st::MapInput>(text, tree);
  bind<st::MapItemInput>(text, tree);
  bind<st::MapItemStyle>(text, tree);
  bind<api::Position>(text, tree);
  bind<api::LinkRole>(text, tree);
  bind<api::LinkBody>(text, tree);
  bind<api::UiSettings>(text, tree);
  bind<pelmod::access::LoginBody>(text, tree);
  bind<pelmod::access::OwnPassword>(text, tree);
  bind<pelmod::access::NewToken>(text, tree);
  bind<pelmod::access::NewUser>(text, tree);
  bind<pelmod::access::UserChange>(text, tree);
  bind<pelmod::access::CredInput>(text, tree);
  bind<pelmod::access::LaunchRequest>(text, tree);
  bind<pelmod::access::Redeem>(text, tree);
  bind<std::vector<std::string>>(text, tree);
  bind<std::map<std::string, std::vector<std::int64_t>>>(text, tree);
  bind<std::vector<std::optional<double>>>(text, tree);

  auto ping = settings::PingSettings::from_json(text);
  if (ping) {
    auto back = settings::PingSettings::from_json(ping->to_json());
    check(back && *back == *ping);
  }
  auto snmp = settings::SnmpSettings::from_json(text);
  if (snmp) {
    auto back = settings::SnmpSettings::from_json(snmp->to_json());
    check(back && *back == *snmp);
  }
  return 0;
}
