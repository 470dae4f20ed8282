#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/wipe.h"
#include "window/command_call.h"

namespace pelmo_desktop {

// A command body's outcome, by what it answers: a text for the page (a page
// address, a fingerprint, a message), nothing (the page gets null), or a JSON
// object the body wrote itself (compact). A failure is an error, whose text
// (with its causes) the dispatcher hands the page.
using TextOutcome = pelmo_core::Result<std::string>;
using DoneOutcome = pelmo_core::Result<void>;
using ObjectOutcome = pelmo_core::Result<std::string>;

// The outcome of a module whose failure is one plain text.
template <class T>
pelmo_core::Result<T> outcome_of(std::expected<T, std::string> done) {
  if (!done) return pelmo_core::fail(std::move(done.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*done);
  }
}

// The arguments of probe and connect.
struct ServerArgs {
  std::string api;
  std::string token;
  std::optional<std::string> user;
  std::optional<pelmo_core::SecretText> password;
  std::optional<std::string> pin;
};

// The bodies of the shell's eleven commands, which start-up fills in. A
// command's context values (the application, the Local flag) are the body's
// own captures; the calling web view comes with the call. A command whose
// body is left empty is not handled, as if unknown.
struct ShellCommands {
  // Tasks on the shell's runtime.
  std::function<boost::asio::awaitable<ObjectOutcome>(ServerArgs)> probe;  // ProbeReport
  std::function<boost::asio::awaitable<TextOutcome>(ServerArgs)> connect;  // the page address
  std::function<boost::asio::awaitable<TextOutcome>(std::string api)> fetch_cert;
  std::function<boost::asio::awaitable<TextOutcome>(window::Caller caller, std::string ticket,
                                                    std::optional<std::string> bearer)>
      launch_device;
  // Run at once on the thread that delivers the call (the window's event thread).
  std::function<ObjectOutcome()> current;  // CurrentReply
  std::function<TextOutcome()> use_local;  // the page address
  std::function<DoneOutcome(std::string address, bool https)> open_web;
  std::function<ObjectOutcome(const window::Caller& caller)> tools_get;  // ToolsPaths
  std::function<ObjectOutcome()> tools_info;                             // ToolsInfo
  std::function<DoneOutcome(const window::Caller& caller, std::string path)> tools_save_path;
  std::function<DoneOutcome()> open_tools_window;
};

// The shell's command dispatcher, for a call the admission check let through.
// A command of the table takes the call and answers it exactly once: an
// event-thread command before this returns, a task command when its task
// ends. Its arguments are read from the call's JSON object by key in the
// table's order; the first that is missing or of the wrong type fails the
// call with the layer's argument text before the body runs. Any other name
// (or an empty body) leaves the call untouched and returns false, for the
// layer to answer.
bool invoke_handler(const ShellCommands& commands, window::CommandCall& call);

}  // namespace pelmo_desktop
