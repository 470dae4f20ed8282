/*
 * Supplies the bodies behind the commands that pages call, and adapts the window layer for the
 * tools window. The network commands are coroutine lambdas: they take their arguments by value, so
 * these live in the coroutine through each wait, and hand them on by move. The others answer at
 * once on the calling thread. Bodies that need the windows, the local engine or the grants share
 * one Shell by reference, which must outlive the table.
 */
#include "shell_commands.h"

#include <fmt/format.h>

#include <utility>

#include "browser.h"
#include "connect.h"
#include "fetch_cert.h"
#include "json/value.h"
#include "json/writer.h"
#include "probe.h"
#include "remote.h"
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

// An empty result means that no program was found; tools_info turns it into a plain false.
std::optional<std::filesystem::path> winbox_now() { return tools::find_winbox(tools::Tools::load().winbox_path); }

// The tools window through the window layer.
tools::WindowLayer tools_layer(Shell& shell) {
  // exists, show and focus look the window up by its label on each call instead of keeping a
  // pointer, since it may be closed between two of them.
  return {
      .exists = [&shell](std::string_view label) { return shell.windows && shell.windows->find(label) != nullptr; },
      .show =
          [&shell](std::string_view label) -> std::expected<void, std::string> {
        // A window that is gone by now still counts as shown; it is focus that reports the closed
        // window as an error.
        if (auto w = shell.windows->find(label)) w->show();
        return {};
      },
      .focus =
          [&shell](std::string_view label) -> std::expected<void, std::string> {
        auto w = shell.windows->find(label);
        if (!w) return std::unexpected(fmt::format("the window {} is closed", label));
        return w->focus();
      },
      .build =
          [&shell](const tools::OwnPageWindow& spec) -> std::expected<void, std::string> {
        // The texts are copied into strings that w owns, and fields not set here keep the defaults
        // of WindowSpec.
        window::WindowSpec w;
        w.label = std::string(spec.label);
        w.address = std::string(spec.page);
        w.title = std::string(spec.title);
        w.width = spec.width;
        w.height = spec.height;
        w.min_width = spec.min_width;
        w.min_height = spec.min_height;
        auto made = shell.windows->create(w);
        if (!made) return std::unexpected(made.error());
        return {};
      },
  };
}

}  // namespace

// A null authority makes this a no-op, so commands still run without one, only without granting.
void Shell::grant(std::string_view page_address) {
  if (authority) tools::grant_server_page(*authority, page_address);
}

std::string current_reply(const std::string& api, const std::string& token, const std::string& user,
                          const std::vector<std::string>& recent, const std::map<std::string, std::string>& pins,
                          bool local_running) {
  json::Array recent_list;
  for (const auto& r : recent) recent_list.emplace_back(r);
  json::Object pin_list;
  // Walking the map gives the pins in address order, so the same pins always produce the same
  // list.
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
  c.probe = [](ServerArgs a) -> boost::asio::awaitable<ObjectOutcome> {
    // A missing password becomes an empty SecretText; a given one is moved out, so no further copy
    // is made here.
    pelmo_core::SecretText password = a.password ? std::move(*a.password) : pelmo_core::SecretText();
    auto report = co_await probe(std::move(a.api), std::move(a.token), std::move(a.user), std::move(password),
                                 std::move(a.pin));
    if (!report) co_return std::unexpected(report.error());
    co_return probe_report_json(*report);
  };
  // The captured reference lives in the closure, not in the coroutine's frame, so this table entry
  // must stay alive until the task ends.
  c.connect = [&shell](ServerArgs a) -> boost::asio::awaitable<TextOutcome> {
    pelmo_core::SecretText password = a.password ? std::move(*a.password) : pelmo_core::SecretText();
    // Granted from a runtime worker: the grant takes only its own locks.
    co_return co_await connect([&shell](std::string_view page) { shell.grant(page); }, std::move(a.api),
                               std::move(a.token), std::move(a.user), std::move(password), std::move(a.pin));
  };
  c.fetch_cert = [](std::string api) -> boost::asio::awaitable<TextOutcome> { co_return co_await fetch_cert(std::move(api)); };
  c.launch_device = [](window::Caller caller, std::string ticket,
                       std::optional<std::string> bearer) -> boost::asio::awaitable<TextOutcome> {
    co_return co_await tools::launch_device(tools::LaunchCall{caller.url, std::move(ticket), std::move(bearer)});
  };
  c.current = [&shell]() -> ObjectOutcome {
    Remote remote = Remote::load();
    return current_reply(remote.api, remote.token, remote.user, remote.recent, remote.pins, shell.local.is_running());
  };
  c.use_local = [&shell]() -> TextOutcome {
    return use_local(shell.local, [&shell](std::string_view page) { shell.grant(page); });
  };
  c.open_web = [](std::string address, bool https) -> DoneOutcome {
    auto url = web_address(address, https);
    // A refused address ends here with its reason and never reaches the browser.
    if (!url) return std::unexpected(url.error());
    return open_in_browser(*url);
  };
  c.tools_get = [](const window::Caller& caller) -> ObjectOutcome {
    if (auto own = tools::require_own_page(caller); !own) return std::unexpected(own.error());
    tools::Tools saved = tools::Tools::load();
    auto found = tools::find_winbox(saved.winbox_path);
    // Finding nothing is not an error: winbox_found is then null, and the page still gets the
    // saved path.
    json::Value reply = json::Value::object({
        {"winbox_path", json::Value(saved.winbox_path)},
        {"winbox_found", found ? json::Value(found->string()) : json::Value(nullptr)},
    });
    return json::to_string(reply);
  };
  c.tools_info = []() -> ObjectOutcome {
    return json::to_string(json::Value::object({{"winbox", json::Value(winbox_now().has_value())}}));
  };
  c.tools_save_path = [](const window::Caller& caller, std::string path) -> DoneOutcome {
    // Refusing before the save leaves the stored path unchanged for a caller that is not an own
    // page.
    if (auto own = tools::require_own_page(caller); !own) return std::unexpected(own.error());
    return tools::save_winbox_path(path);
  };
  c.open_tools_window = [&shell]() -> DoneOutcome { return tools::open_tools_window(tools_layer(shell)); };
  return c;
}

}  // namespace pelmo_desktop
