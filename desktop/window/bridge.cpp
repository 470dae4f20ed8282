/*
 * Carries command calls from a page's relay script to a receiver and brings one answer back.
 * attach_bridge installs the script and the signal handler; on_message then wraps each WebKit
 * reply in a shared PendingReply, parses the text and passes both on. Answers may come from any
 * thread, so everything that touches WebKit objects after that is posted to the GTK thread.
 */
#include <fmt/format.h>

#include "window/bridge.h"

#include <atomic>
#include <memory>
#include <string>

#include "window/main_thread.h"
#include "window/scripts.h"

namespace pelmo_desktop::window {

namespace {

// One call's way back to its page. The page's promise is settled once: by the
// first answer, or, when every copy of the reply is dropped unanswered, by a
// failure, so that no page waits for ever.
class PendingReply {
 public:
  // Takes its own references, since the answer may come long after the signal handler has
  // returned.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  // A copy would release the same two references a second time.
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  ~PendingReply() {
    // May run on any thread: the WebKit objects are touched on the GTK thread only.
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    bool answered = answered_.load();
    // The task captures plain pointers and not `this`, because the object is gone by the time it
    // runs.
    post_to_main([reply, context, answered] {
      if (!answered) webkit_script_message_reply_return_error_message(reply, "the command ended without an answer");
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  // True for the first caller only.
  bool claim() { return !answered_.exchange(true); }

  // GTK thread only.
  void send(const CommandResult& result) {
    if (result) {
      // Built with an explicit size, so the text is not cut at a NUL byte. The page's side
      // receives the JSON as a string; it is not parsed here.
      GBytes* bytes = g_bytes_new(result->data(), result->size());
      JSCValue* value = jsc_value_new_string_from_bytes(context_, bytes);
      webkit_script_message_reply_return_value(reply_, value);
      g_object_unref(value);
      g_bytes_unref(bytes);
    } else {
      webkit_script_message_reply_return_error_message(reply_, result.error().c_str());
    }
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> answered_{false};
};

// Reply is a std::function and can be copied; the shared pointer makes all copies share one
// answered flag.
Reply make_reply(std::shared_ptr<PendingReply> pending) {
  return [pending](CommandResult result) {
    // The exchange in claim() is atomic: if two threads answer together, one sees false and sends,
    // the other sees true and its result is dropped.
    if (!pending->claim()) return;
    // Holding `pending` in the task keeps the references alive until send() is done; the
    // destructor's release is posted only after that.
    post_to_main([pending, result = std::move(result)] { pending->send(result); });
  };
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  const auto& receive = *static_cast<BridgeReceiver*>(data);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  Reply answer = make_reply(pending);
  // Stays empty for a message that is not a string, which the parser then refuses like any other
  // malformed text.
  std::string text;
  if (jsc_value_is_string(value)) {
    char* raw = jsc_value_to_string(value);
    text = raw ? raw : "";
    g_free(raw);
  }
  auto message = parse_bridge_message(text);
  if (!message) {
    answer(std::unexpected(message.error()));
    return TRUE;
  }
  // If the receiver drops the reply without calling it, the last PendingReply goes away and its
  // destructor fails the promise.
  receive(std::move(*message), std::move(answer));
  return TRUE;
}

}  // namespace

void attach_bridge(WebKitUserContentManager* manager, BridgeReceiver receive) {
  std::string world(bridge_world);
  std::string handler(bridge_handler);
  std::string relay(relay_script());
  // The two null lists put no address filter on the script. It runs at document start, before the
  // page's own scripts.
  WebKitUserScript* script = webkit_user_script_new_for_world(relay.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                              world.c_str(), nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, handler.c_str(), world.c_str());
  auto owned = std::make_unique<BridgeReceiver>(std::move(receive));
  // The signal detail limits on_message to messages posted to this one handler name.
  std::string signal = fmt::format("script-message-with-reply-received::{}", handler);
  // From here the signal connection owns the receiver; the notifier deletes it when the handler is
  // disconnected or the manager is finalised.
  g_signal_connect_data(manager, signal.c_str(), G_CALLBACK(on_message), owned.release(),
                        [](gpointer data, GClosure*) { std::unique_ptr<BridgeReceiver>(static_cast<BridgeReceiver*>(data)); },
                        GConnectFlags{});
}

}  // namespace pelmo_desktop::window
