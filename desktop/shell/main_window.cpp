/*
 * Drives the desktop's main window once the event loop runs: it places the window, fills it and
 * turns menu choices into actions. setup_app is the entry; it installs the menu and starts
 * background updates, then grants the first page its permissions and navigates to it. Later menu
 * choices arrive in on_menu_event, which finds the same window by its label and switches pages
 * through navigate_main. The menu's callbacks hold Shell by reference, so it must outlive them.
 */
#include "shell/main_window.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "shell/keep_on_top.h"
#include "shell/local_engine.h"
#include "base/log.h"
#include "client/server_address.h"
#include "commands/shell_runtime.h"
#include "base/text.h"
#include "tools/tools_window.h"
#include "update/check.h"
#include "update/schedule.h"
#include "common/url.h"
#include "window/own_origin.h"

namespace pelmo_desktop {
namespace {

auto& log() { return pelmo_core::log::get("pelmo_desktop"); }

}  // namespace

// Keeping the window above comes first, so a value with no readable size still has that effect and
// leaves size and place alone.
void keep_on_top(window::WebWindow& main, std::string_view value) {
  main.set_keep_above(true);
  auto size = parse_on_top(pelmo_core::text::to_utf8_lossy(value));
  if (!size) return;
  window::Monitor monitor = main.monitor();
  if (monitor.size.width <= 0 || monitor.size.height <= 0) return;
  // A size below the window's least one is not what it takes: place it from
  // the size it does take, so that it stays on the screen.
  window::Size taken = main.resize(static_cast<int>(size->width), static_cast<int>(size->height));
  // Takes the larger of asked and taken on each axis: 300x200 asked and 360x240 taken is placed as
  // 360x240.
  const OnTopSize placed{std::max(size->width, double(taken.width)), std::max(size->height, double(taken.height))};
  auto place = on_top_place(placed, monitor.size.width, monitor.size.height);
  main.move(static_cast<int>(place.x), static_cast<int>(place.y));
}

std::string connect_page_address() { return std::string(window::own_origin) + "/index.html"; }

std::string_view loggable_address(std::string_view address) { return address.substr(0, address.find("?token=")); }

void navigate_main(window::Windows& windows, std::string_view address) {
  auto main = windows.find("main");
  if (!main) return;
  // The address may carry a token: the log gets it cut before "?token=".
  auto parsed = parse_url(address);
  if (!parsed) {
    log().error("bad URL {}: {}", loggable_address(address), parsed.error());
    return;
  }
  // Parsing only shows that the text is a URL. This check decides what the main window may show,
  // so it must stay ahead of navigate.
  if (auto allowed = check_main_address(address); !allowed) {
    log().error("navigate to {}: {}", loggable_address(address), allowed.error());
    return;
  }
  if (auto went = main->navigate(parsed->text()); !went) {
    log().error("navigate to {}: {}", loggable_address(address), went.error());
  }
}

void on_menu_event(Shell& shell, const std::shared_ptr<const update::App>& updates, std::string_view id) {
  window::Windows& windows = *shell.windows;
  if (id == menu_id::change) {
    navigate_main(windows, connect_page_address());
  } else if (id == menu_id::local) {
    auto page = use_local(shell.local, [&shell](std::string_view address) { shell.grant(address); });
    if (page) {
      navigate_main(windows, *page);
    } else {
      log().error("use local: {}", page.error());
    }
  } else if (id == menu_id::reload) {
    auto main = windows.find("main");
    if (!main) return;
    // WebKit's error page does not reload the address that failed: the web view loads it again.
    if (std::string failed = main->failed_address(); !failed.empty())
      (void)main->navigate(failed);
    else
      main->run_script("location.reload()");
  } else if (id == menu_id::tools) {
    auto shown = tools::open_tools_window(windows);
    if (!shown) log().error("tools window: {}", shown.error());
  } else if (id == menu_id::update) {
    // The check runs as a coroutine on the shell runtime, so the menu handler returns at once. The
    // captured shared_ptr keeps the App alive meanwhile, and detached drops the outcome.
    boost::asio::co_spawn(
        shell_runtime().context(),
        [updates]() -> boost::asio::awaitable<void> { co_await update::check(*updates, true); },
        boost::asio::detached);
  }
}

void set_app_menu(window::Windows& windows, Shell& shell, std::shared_ptr<const update::App> updates,
                  const AboutInfo& about, std::function<void()> quit) {
  windows.set_app_menu([&shell, updates, about, quit](const std::shared_ptr<window::WebWindow>& shown) {
    GtkAccelGroup* keys = gtk_accel_group_new();
    gtk_window_add_accel_group(shown->gtk_window(), keys);
    // The window took its own reference when the group was added, so dropping the first one here
    // leaves keys valid for build_app_menu below.
    g_object_unref(keys);
    // A shared pointer held by the window's own menu could keep the window alive, so the callbacks
    // lock a weak one and give null once it is gone.
    std::weak_ptr<window::WebWindow> in = shown;
    MenuActions actions{
        .item = [&shell, updates](std::string_view id) { on_menu_event(shell, updates, id); },
        .quit = quit,
        .web_view = [in]() -> GtkWidget* {
          auto w = in.lock();
          return w && !w->closed() ? GTK_WIDGET(w->web_view()) : nullptr;
        },
        .about_parent = [in]() -> GtkWindow* {
          auto w = in.lock();
          return w ? w->gtk_window() : nullptr;
        },
    };
    return build_app_menu(about, std::move(actions), keys);
  });
}

void setup_app(window::Application& app, Shell& shell, std::shared_ptr<const update::App> updates,
               const AboutInfo& about, std::string page_address) {
  window::Windows& windows = app.windows();
  set_app_menu(windows, shell, updates, about, [&app] { app.quit(); });
  auto main = windows.find("main");
  update::start_background(*updates);
  if (!main) {
    log().error("window \"main\" was not created");
    return;
  }
  if (const char* on_top = std::getenv("PELMO_ON_TOP")) keep_on_top(*main, on_top);
  // The grant must come before the navigation, so that the page already has its permissions when
  // it loads.
  shell.grant(page_address);
  navigate_main(windows, page_address);
  // The inner size in physical pixels, as the line reports it.
  window::Size size = main->inner_size();
  const int scale = main->monitor().scale;
  // A size of 1200x800 at scale 2 is logged as 2400x1600; without a positive width the text stays
  // empty.
  const std::string shown = size.width > 0 ? fmt::format("{}x{}", size.width * scale, size.height * scale) : std::string();
  log().info("window \"main\" created ({}) on {}", shown, loggable_address(page_address));
}

}  // namespace pelmo_desktop
