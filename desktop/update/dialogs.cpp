#include "update/dialogs.h"

#include <memory>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "update/update_log.h"

namespace pelmo_desktop::update {
namespace {

// Named, not written in the co_await: g++ 12 cannot pass a string literal to a coroutine there.
constexpr std::string_view kOfferTitle = "Pelmo update";
constexpr std::string_view kOpenButton = "Open the download page";
constexpr std::string_view kCloseButton = "Close";

// Built outside the coroutines, where g++ 12 miscompiles braced lists.
// Buttons empty for a lone OK.
window::MessageDialog dialog_of(std::string_view title, std::string_view message, window::DialogKind kind,
                                std::string_view first = {}, std::string_view second = {}) {
  window::MessageDialog d{std::string(title), std::string(message), kind, {}};
  if (!first.empty()) d.buttons = {std::string(first), std::string(second)};
  return d;
}

}  // namespace

// Not a coroutine: g++ 12 destroys a coroutine's by-value parameter twice once
// a lambda has moved it away, so the dialog goes straight to the initiation.
boost::asio::awaitable<bool> answer_of(const App& app, window::MessageDialog dialog) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(bool)>(
      [&app](auto handler, window::MessageDialog d) {
        auto executor = boost::asio::get_associated_executor(handler);
        auto resume = std::make_shared<decltype(handler)>(std::move(handler));
        // The one-shot channel: the first answer wins, and once every copy of
        // the callback is gone unanswered, the question is declined.
        auto answer = std::make_shared<window::DialogAnswer>([resume, executor](bool accepted) {
          boost::asio::post(executor, [resume, accepted]() mutable { std::move(*resume)(accepted); });
        });
        if (app.show_dialog) app.show_dialog(std::move(d), [answer](bool accepted) { answer->send(accepted); });
      },
      boost::asio::use_awaitable, std::move(dialog));
}

boost::asio::awaitable<bool> ask(const App& app, std::string_view title, std::string_view message,
                                 std::string_view first, std::string_view second) {
  co_return co_await answer_of(app, dialog_of(title, message, window::DialogKind::Info, first, second));
}

boost::asio::awaitable<void> tell(const App& app, std::string_view title, std::string_view message,
                                  window::DialogKind kind) {
  co_await answer_of(app, dialog_of(title, message, kind));
}

boost::asio::awaitable<void> offer_download_page(const App& app, std::string message) {
  if (!co_await ask(app, kOfferTitle, message, kOpenButton, kCloseButton)) co_return;
  if (!app.open_in_browser) {
    logger().error("Could not open a browser: no browser opener is set up");
    co_return;
  }
  if (auto opened = app.open_in_browser(app.download_page); !opened) logger().error("{}", opened.error());
}

}  // namespace pelmo_desktop::update
