/*
 * Routes a command from a page to its body and sends the answer back as JSON text or an error
 * text. invoke_handler picks the body by name. Commands that may wait go through start_task, which
 * runs them as coroutines on the shell runtime, and the others go through run_now, which answers
 * on the calling thread. Both move the call's texts into an Arguments reader, which checks them
 * key by key and wipes them at its end. The as_reply helpers then turn the outcome into the page's
 * form.
 */
#include "commands/dispatch.h"

#include <exception>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "json/bind.h"
#include "json/reader.h"
#include "json/writer.h"
#include "commands/shell_runtime.h"

namespace pelmo_desktop {
namespace {

namespace json = pelmo_core::json;
using window::CommandCall;
using window::CommandResult;

// Overwrites every text in the tree: an argument object may hold a password.
void wipe_texts(json::Value& value) {
  // Only values are wiped. Member names, numbers and booleans stay, and nested arrays and objects
  // are followed to any depth.
  if (std::string* s = value.as_string()) {
    pelmo_core::wipe(*s);
  } else if (json::Array* items = value.as_array()) {
    for (auto& item : *items) wipe_texts(item);
  } else if (json::Object* members = value.as_object()) {
    for (auto& member : *members) wipe_texts(member.value);
  }
}

// A call's arguments, read key by key with the layer's argument texts. The
// call's JSON text and its tree are wiped when the reader goes away.
class Arguments {
 public:
  // Without an object, a required key is reported as missing and an optional one as not given, so
  // a malformed payload needs no error of its own.
  Arguments(std::string command, std::string json_text) : command_(std::move(command)), text_(std::move(json_text)) {
    // A payload that is not a JSON object has no keys.
    if (auto doc = json::parse(text_); doc && doc->as_object()) doc_ = std::move(*doc);
  }
  ~Arguments() {
    wipe_texts(doc_);
    pelmo_core::wipe(text_);
  }
  // Moving is needed to carry the reader into a task's closure. Copying is off, so there is no
  // second reader holding the same password.
  Arguments(Arguments&&) = default;
  Arguments(const Arguments&) = delete;
  Arguments& operator=(const Arguments&) = delete;

  std::expected<std::string, std::string> text(std::string_view key) const {
    const json::Value* v = doc_.find(key);
    if (!v) return std::unexpected(fmt::format("command {} missing required key {}", command_, key));
    return convert<std::string>(key, *v);
  }

  // Absent and null are both "not given".
  std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const {
    const json::Value* v = doc_.find(key);
    if (!v || v->is_null()) return std::optional<std::string>();
    return convert<std::string>(key, *v);
  }

  // Unlike optional_text, a null here is not treated as absent but goes on to the conversion.
  std::expected<bool, std::string> boolean(std::string_view key) const {
    const json::Value* v = doc_.find(key);
    if (!v) return std::unexpected(fmt::format("command {} missing required key {}", command_, key));
    return convert<bool>(key, *v);
  }

 private:
  template <class T>
  std::expected<T, std::string> convert(std::string_view key, const json::Value& v) const {
    // A failed conversion names the key and the command, as in "invalid args `https` for command
    // `open_web`: " followed by the converter's message.
    auto out = json::from_value<T>(v);
    if (!out)
      return std::unexpected(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, out.error().message));
    return std::move(*out);
  }

  std::string command_;
  std::string text_;
  json::Value doc_;
};

// A body's outcome as the page gets it; here a failure becomes its text.
CommandResult as_reply(TextOutcome outcome) {
  if (!outcome) return std::unexpected(outcome.error().to_string());
  std::string out;
  // The page expects JSON, so plain text has to be quoted and escaped here.
  json::append_string(out, *outcome);
  return out;
}

CommandResult as_reply(DoneOutcome outcome) {
  if (!outcome) return std::unexpected(outcome.error().to_string());
  // Success without a value is the JSON null, as text.
  return std::string("null");
}

CommandResult as_object_reply(ObjectOutcome outcome) {
  if (!outcome) return std::unexpected(outcome.error().to_string());
  // The body has already produced JSON. Passing it through append_string would turn the object
  // into one quoted string.
  return std::move(*outcome);
}

// Reads probe's and connect's five arguments, in the table's order.
std::expected<ServerArgs, std::string> server_args(const Arguments& args) {
  // Reading stops at the first fault, so the order decides which one the page sees: with both
  // `api` and `token` missing, only `api` is named.
  ServerArgs out;
  auto api = args.text("api");
  if (!api) return std::unexpected(api.error());
  auto token = args.text("token");
  if (!token) return std::unexpected(token.error());
  auto user = args.optional_text("user");
  if (!user) return std::unexpected(user.error());
  auto password = args.optional_text("password");
  if (!password) return std::unexpected(password.error());
  auto pin = args.optional_text("pin");
  if (!pin) return std::unexpected(pin.error());
  out.api = std::move(*api);
  out.token = std::move(*token);
  out.user = std::move(*user);
  // The secret is set only when a password was given. An empty string still counts as given, so
  // the body can tell it from an absent one.
  if (*password) out.password.emplace(std::move(**password));
  out.pin = std::move(*pin);
  return out;
}

// A task command: reads its arguments and runs its body on the shell's
// runtime, then answers. `work` turns the arguments into the reply. Bodies
// are started in a statement of their own and then awaited: g++ 12 destroys
// non-trivial temporaries of a co_await expression twice.
template <class Work>
void start_task(CommandCall& call, Work work) {
  // `call` is only a reference and may be gone before the task answers, so the task takes its own
  // copy of the reply. The coroutine and the completion handler each need one.
  window::Reply reply = call.reply;
  // The closure owns `work` and the arguments. co_spawn keeps a function object it is given alive
  // while its coroutine runs, so references to these captures stay valid across suspensions.
  boost::asio::co_spawn(
      shell_runtime().context(),
      [work = std::move(work), args = Arguments(std::move(call.command), std::move(call.args_json)),
       reply]() mutable -> boost::asio::awaitable<void> {
        CommandResult result = co_await work(args);
        reply(std::move(result));
      },
      [reply](std::exception_ptr ended) {
        // A null pointer means the coroutine ended normally and has already replied. Only an
        // escaped exception is answered here, so that the page is not left waiting.
        if (!ended) return;
        try {
          std::rethrow_exception(ended);
        } catch (const std::exception& e) {
          reply(std::unexpected(fmt::format("the command's task ended: {}", e.what())));
        } catch (...) {
          reply(std::unexpected(std::string("the command's task ended without a result")));
        }
      });
}

// An event-thread command: answers before it returns.
template <class Work>
void run_now(CommandCall& call, Work work) {
  // The reader lives until the reply has been made and then wipes the texts. Only the command and
  // its JSON are moved out, so `work` may still read call.caller.
  const Arguments args(std::move(call.command), std::move(call.args_json));
  call.reply(work(args));
}

}  // namespace

// True means the call was taken, not that it succeeded: a task may still be running, and errors
// travel through the reply.
bool invoke_handler(const ShellCommands& commands, CommandCall& call) {
  // This is a view into call.command, which start_task and run_now move from, so `name` must not
  // be read once a branch has begun its command.
  const std::string_view name = call.command;
  // Bodies are copied into their work, so a task does not depend on `commands` staying alive.
  if (name == "probe" && commands.probe) {
    // `body` is a copy inside the closure, and the argument reader is passed in by start_task. An
    // argument error returns before the body is called.
    start_task(call, [body = commands.probe](const Arguments& args) -> boost::asio::awaitable<CommandResult> {
      auto read = server_args(args);
      if (!read) co_return std::unexpected(read.error());
      auto task = body(std::move(*read));
      ObjectOutcome outcome = co_await std::move(task);
      co_return as_object_reply(std::move(outcome));
    });
  } else if (name == "connect" && commands.connect) {
    // Takes the same arguments as probe, but its outcome is plain text and so goes through
    // as_reply to be quoted.
    start_task(call, [body = commands.connect](const Arguments& args) -> boost::asio::awaitable<CommandResult> {
      auto read = server_args(args);
      if (!read) co_return std::unexpected(read.error());
      auto task = body(std::move(*read));
      TextOutcome outcome = co_await std::move(task);
      co_return as_reply(std::move(outcome));
    });
  } else if (name == "fetch_cert" && commands.fetch_cert) {
    start_task(call, [body = commands.fetch_cert](const Arguments& args) -> boost::asio::awaitable<CommandResult> {
      auto api = args.text("api");
      if (!api) co_return std::unexpected(api.error());
      auto task = body(std::move(*api));
      TextOutcome outcome = co_await std::move(task);
      co_return as_reply(std::move(outcome));
    });
  } else if (name == "launch_device" && commands.launch_device) {
    // The caller is copied into the closure as well, because the coroutine must not look at `call`
    // after this function has returned.
    start_task(call, [body = commands.launch_device, caller = call.caller](
                         const Arguments& args) -> boost::asio::awaitable<CommandResult> {
      auto ticket = args.text("ticket");
      if (!ticket) co_return std::unexpected(ticket.error());
      // An absent or null `bearer` reaches the body as an empty optional, while a missing `ticket`
      // ends the command with an error.
      auto bearer = args.optional_text("bearer");
      if (!bearer) co_return std::unexpected(bearer.error());
      auto task = body(caller, std::move(*ticket), std::move(*bearer));
      TextOutcome outcome = co_await std::move(task);
      co_return as_reply(std::move(outcome));
    });
  } else if (name == "current" && commands.current) {
    // Capturing by reference is fine for run_now, which finishes the work before it returns. The
    // same capture in a start_task branch would dangle.
    run_now(call, [&](const Arguments&) { return as_object_reply(commands.current()); });
  } else if (name == "use_local" && commands.use_local) {
    run_now(call, [&](const Arguments&) { return as_reply(commands.use_local()); });
  } else if (name == "open_web" && commands.open_web) {
    // The body runs on the calling thread, which is held up until it returns. `https` must be
    // given, since it has no default here.
    run_now(call, [&](const Arguments& args) -> CommandResult {
      auto address = args.text("address");
      if (!address) return std::unexpected(address.error());
      auto https = args.boolean("https");
      if (!https) return std::unexpected(https.error());
      return as_reply(commands.open_web(std::move(*address), *https));
    });
  } else if (name == "tools_get" && commands.tools_get) {
    run_now(call, [&](const Arguments&) { return as_object_reply(commands.tools_get(call.caller)); });
  } else if (name == "tools_info" && commands.tools_info) {
    run_now(call, [&](const Arguments&) { return as_object_reply(commands.tools_info()); });
  } else if (name == "tools_save_path" && commands.tools_save_path) {
    // The body gets the caller along with the path, and call.caller is still intact because
    // run_now moved only the texts.
    run_now(call, [&](const Arguments& args) -> CommandResult {
      auto path = args.text("path");
      if (!path) return std::unexpected(path.error());
      return as_reply(commands.tools_save_path(call.caller, std::move(*path)));
    });
  } else if (name == "open_tools_window" && commands.open_tools_window) {
    run_now(call, [&](const Arguments&) { return as_reply(commands.open_tools_window()); });
  } else {
    // Reached for an unknown name and also for a known one whose body is not set. Nothing has been
    // moved out of `call` or answered, so the caller can still reply to it.
    return false;
  }
  return true;
}

}  // namespace pelmo_desktop
