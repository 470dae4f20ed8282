// pelmo-desktop: shows the engine run in this process, or a saved server's
// page, in one window, and opens devices in WinBox or their web page.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <utility>

#include <gtk/gtk.h>
#include <spdlog/spdlog.h>

#include "shell/app_files.h"
#include "shell/browser.h"
#include "shell/context.h"
#include "commands/dispatch.h"
#include "shell/in_process.h"
#include "shell/local_engine.h"
#include "base/ip.h"
#include "base/log.h"
#include "base/memory.h"
#include "shell/main_window.h"
#include "client/remote.h"
#include "client/server_address.h"
#include "shell/shell_commands.h"
#include "shell/start_up.h"
#include "update/app.h"
#include "common/semver.h"
#include "window/application.h"
#include "window/call_route.h"
#include "window/dialog.h"
#include "window/icon.h"
#include "window/stack_thread.h"
#include "window/web_data.h"

namespace {

using namespace pelmo_desktop;

// The one way out, once the last window has closed or at a fatal start: the
// log is flushed and the process ends without running destructors, since the
// engine's, the API's, the tunnel's and the updater's threads still run; the
// system ends them, and the database keeps what it committed.
[[noreturn]] void leave(int status) {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
  std::fflush(nullptr);
  ::_exit(status);
}

update::App updater_of(const AppContext& context, window::Application& running) {
  update::App app;
  app.version = *parse_semver(context.settings.version);
  if (auto settings = updater_settings(context.settings)) {
    app.updater.endpoints = settings->endpoints;
    app.updater.pubkey = settings->pubkey;
  }
  app.download_page = std::string(app_files::product_page());
  app.open_in_browser = [](std::string_view address) { return open_in_browser(std::string(address)); };
  app.hold_program = [&running] { return running.hold(); };
  return app;
}

// Without an address: the set-up step's navigation to the page the shell chose
// is the window's first load. A configured first load replaced at once by it
// sometimes left that page's request unsent in WebKit, and the window blank.
window::WindowSpec main_window_spec(const WindowSettings& settings) {
  window::WindowSpec spec;
  spec.label = settings.label;
  spec.title = settings.title;
  spec.width = settings.width;
  spec.height = settings.height;
  spec.min_width = settings.min_width;
  spec.min_height = settings.min_height;
  return spec;
}

}  // namespace

int main() {
  pelmo_core::return_large_blocks();
  pelmo_core::log::init();
  auto& log = pelmo_core::log::get("pelmo_desktop");
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("pelmo-desktop: no display to open a window on (is DISPLAY set? see the README for Xvfb)\n", stderr);
    leave(101);
  }
  if (auto dir = desktop_data_dir(); !dir) {
    std::fprintf(stderr, "pelmo-desktop: %s\n", dir.error().c_str());
    leave(101);
  }

  StartChoice start = choose_start(Remote::load(), StartSteps{
      .page_url = [](const Remote& saved) { return page_url(saved); },
      .start_in_process = [] { return start_in_process(*pelmo_core::net::parse_socket_addr(kLocalApiAddress)); },
      .local_listener_owner = local_listener_owner,
  });

  std::optional<pelmo_core::Result<AppContext>> made;
  auto ran = window::run_on_large_stack("pelmo-context", [&made] { made = generated_context(built_in_pages()); });
  if (!ran) window::exit_fatal(ran.error().to_string());
  if (!*made) window::exit_fatal("the generated context failed during its creation: " + (*made).error().to_string());
  AppContext context = std::move(**made);

  // Lives to the end of the process: commands, the menu and running tasks reach it.
  static Shell shell;
  shell.authority = context.permissions.get();
  shell.local.running = start.local_running;
  auto commands = std::make_shared<const ShellCommands>(shell_commands(shell));
  const AboutInfo about = program_about(context.settings.version);

  // Pages store their token and the cache their addresses: only in folders of this user's own.
  auto web_data = window::claim_web_data_dirs(context.settings.identifier);
  if (!web_data) log.warn("the web views keep their data in memory only: {}", web_data.error());
  window::LayerOptions options{
      .pages = std::move(context.page_table),
      .admission = context.permissions->admission(),
      .dispatch =
          [commands](window::CommandCall call) {
            if (!invoke_handler(*commands, call)) call.reply(std::unexpected(window::command_not_found(call.command)));
          },
      .plugins = {},
      .web_data = web_data ? std::optional(std::move(*web_data)) : std::nullopt,
  };
  window::Application app(context.settings.identifier, std::move(options));
  auto updates = std::make_shared<const update::App>(updater_of(context, app));
  int status = app.run([&](window::Application& running) {
    shell.windows = &running.windows();
    auto main = running.windows().create(main_window_spec(context.settings.windows.front()));
    if (main && context.default_window_icon) window::set_window_icon((*main)->gtk_window(), *context.default_window_icon);
    if (!main) log.error("{}", main.error());
    setup_app(running, shell, updates, about, std::move(start.page_address));
  });
  window::end_dialogs();
  leave(status);
}
