#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace pelmo_desktop::window {

// Where a command call came from, read when the call arrived.
struct Caller {
  std::string window_label;  // "main", "tools", "device-0", ...
  std::string webview_label;  // the same as the window's: one web view per window
  std::string url;            // address of the frame that made the call
  bool main_frame = true;     // false for a call from an iframe
};

// A command's outcome: compact JSON on success, one plain text on failure.
using CommandResult = std::expected<std::string, std::string>;

// Answers a call. Safe from any thread; the bridge takes the first answer only.
using Reply = std::function<void(CommandResult)>;

struct CommandCall {
  Caller caller;
  std::string command;    // as the page called it ("connect", "plugin:window|title")
  std::string args_json;  // the call's named arguments, a JSON object
  Reply reply;
};

// The admission check: nothing when the call may run, else the refusal text
// that the page gets ("Command {} not allowed by ACL", "Command {} not found").
using Admission = std::function<std::expected<void, std::string>(const Caller&, std::string_view command)>;

// Runs an admitted call of the shell's own commands; it answers through call.reply.
using Dispatch = std::function<void(CommandCall call)>;

}  // namespace pelmo_desktop::window
