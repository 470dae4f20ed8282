/*
 * Builds the table of command bodies that the dispatcher runs for pages, and the JSON replies that
 * some of them give. shell_commands fills in one callable per command; those that need the
 * windows, the permissions or the local engine capture Shell by reference, so it must outlive the
 * table. The network commands return a task to be awaited, the others answer directly. Pages gain
 * permissions through Shell::grant, which connect and use_local receive as a callback.
 */
#include "shell/shell_commands.h"

#include <fmt/format.h>

#include <utility>

#include "shell/browser.h"
#include "client/connect.h"
#include "client/fetch_cert.h"
#include "json/value.h"
#include "json/writer.h"
#include "client/probe.h"
#include "client/remote.h"
#include "tools/device_window.h"
#include "tools/host_check.h"
#include "tools/launch_device.h"
#include "tools/page_permissions.h"
#include "tools/tools_file.h"
#include "tools/tools_window.h"
#include "tools/winbox_search.h"

namespace pelmo_desktop {
namespace {

namespace json = pelmo_core::json;

// A session token never reaches a page: the connect page signs in again.
std::string token_for_page(const std::string& token) { return token.starts_with("ps_") ? std::string() : token; }

// Loads the settings and searches on each call; nothing is kept here between two commands.
std::optional<std::filesystem::path> winbox_now() { return tools::find_winbox(tools::Tools::load().winbox_path); }

}  // namespace

// Without an authority this does nothing, so callers need not check for one.
void Shell::grant(std::string_view page_address) {
  if (authority) tools::grant_server_page(*authority, page_address);
}

// The recent list keeps the caller's order, while the pins come out sorted by address, the order
// of the map. A token "ps_1" is sent as an empty text, "abc" unchanged.
std::string current_reply(const std::string& api, const std::string& token, const std::string& user,
                          const std::vector<std::string>& recent, const std::map<std::string, std::string>& pins,
                          bool local_running) {
  json::Array recent_list;
  for (const auto& r : recent) recent_list.emplace_back(r);
  json::Object pin_list;
  for (const auto& [address, fingerprint] : pins) pin_list.push_back({address, json::Value(fingerprint)});
  json::Value reply = json::Value::object({
      {"api", json::Value(api)},
      {"token", json::Value(token_for_page(token))},
      {"user", json::Value(user)},
      {"recent", json::Value(std::move(recent_list))},
      {"pins", json::Value(std::move(pin_list))},
      {"local_running", json::Value(local_running)},
  });
  return json::to_string(reply);
}

std::expected<std::string, std::string> web_address(const std::string& address, bool https) {
  if (!tools::is_valid_host(address)) return std::unexpected(fmt::format("{} is not an address a browser can open.", address));
  const std::string host = address.find(':') != std::string::npos ? fmt::format("[{}]", address) : address;
  return fmt::format("{}://{}/", https ? "https" : "http", host);
}

ShellCommands shell_commands(Shell& shell) {
  ShellCommands c;
  // Each body hands back its task without being a coroutine itself: g++ 12
  // destroys the temporaries of a co_await expression and a coroutine's
  // temporary arguments twice.
  c.probe = probe_command;
  c.connect = [&shell](ServerArgs a) {
    GrantServerPage grant = [&shell](std::string_view page) { shell.grant(page); };
    return connect_command(std::move(grant), std::move(a));
  };
  c.fetch_cert = fetch_cert;
  c.launch_device = [&shell](window::Caller caller, std::string ticket, std::optional<std::string> bearer) {
    // shell.windows is read only when a device window opens, so the table can be built while that
    // pointer is still null.
    tools::LaunchSeams seams{.open_window = [&shell](const tools::DeviceWindow& w) {
      return tools::open_device_window(*shell.windows, w);
    }};
    tools::LaunchCall call{caller.url, std::move(ticket), std::move(bearer)};
    return tools::launch_device(std::move(call), std::move(seams));
  };
  c.current = [&shell]() -> ObjectOutcome {
    Remote remote = Remote::load();
    return current_reply(remote.api, remote.token, remote.user, remote.recent, remote.pins, shell.local.is_running());
  };
  c.use_local = [&shell]() -> TextOutcome {
    return outcome_of(use_local(shell.local, [&shell](std::string_view page) { shell.grant(page); }));
  };
  c.open_web = [](std::string address, bool https) -> DoneOutcome {
    auto url = web_address(address, https);
    if (!url) return pelmo_core::fail(std::move(url.error()));
    return outcome_of(open_in_browser(*url));
  };
  c.tools_get = [](const window::Caller& caller) -> ObjectOutcome {
    // This check comes before the settings are read, so a caller it refuses learns no path of this
    // machine.
    if (auto own = tools::require_own_page(caller); !own) return pelmo_core::fail(std::move(own.error()));
    tools::Tools saved = tools::Tools::load();
    auto found = tools::find_winbox(saved.winbox_path);
    json::Value reply = json::Value::object({
        {"winbox_path", json::Value(saved.winbox_path)},
        {"winbox_found", found ? json::Value(found->string()) : json::Value(nullptr)},
    });
    return json::to_string(reply);
  };
  // It takes no caller and makes no page check, so the reply must stay a plain yes or no, without
  // the path.
  c.tools_info = []() -> ObjectOutcome {
    return json::to_string(json::Value::object({{"winbox", json::Value(winbox_now().has_value())}}));
  };
  c.tools_save_path = [](const window::Caller& caller, std::string path) -> DoneOutcome {
    if (auto own = tools::require_own_page(caller); !own) return pelmo_core::fail(std::move(own.error()));
    return outcome_of(tools::save_winbox_path(path));
  };
  c.open_tools_window = [&shell]() -> DoneOutcome { return outcome_of(tools::open_tools_window(*shell.windows)); };
  return c;
}

}  // namespace pelmo_desktop
