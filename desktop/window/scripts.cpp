/*
 * Keeps the JavaScript of both ends of the page bridge as constant texts and hands it out as
 * views. In the core script a call gets a number and a pending promise, then crosses to the
 * relay's script world as a DOM event; the relay posts it to the message handler and sends the
 * outcome back as an event with the same number, which settles the promise. The dialog, process
 * and updater scripts only turn method calls into core.invoke commands, so the core script has to
 * run before them. Arguments and answers travel as JSON text inside a JSON envelope, and each
 * layer is parsed separately.
 */
#include "window/scripts.h"

namespace pelmo_desktop::window {

namespace {

// The page's side of the bridge. Calls leave as a "pelmo:invoke" event whose
// detail is a JSON text (texts cross script worlds unchanged); answers come
// back as "pelmo:reply" events from the relay.
constexpr std::string_view core_script = R"js((function () {
  "use strict";
  if (window.__PELMO__ && window.__PELMO__.core) return;
  var pending = new Map();
  var nextId = 1;
  window.addEventListener("pelmo:reply", function (event) {
    if (typeof event.detail !== "string") return;
    var answer;
    try { answer = JSON.parse(event.detail); } catch (e) { return; }
    var waiter = pending.get(answer.id);
    if (!waiter) return;
    pending.delete(answer.id);
    if (answer.ok) {
      var value;
      try { value = JSON.parse(answer.value); } catch (e) { waiter.reject(new Error("the answer was not JSON")); return; }
      waiter.resolve(value);
    } else {
      waiter.reject(new Error(String(answer.value)));
    }
  });
  function invoke(command, args) {
    return new Promise(function (resolve, reject) {
      var text;
      try { text = JSON.stringify(args === undefined || args === null ? {} : args); } catch (e) { reject(e); return; }
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      window.dispatchEvent(new CustomEvent("pelmo:invoke", {
        detail: JSON.stringify({ id: id, cmd: String(command), args: text })
      }));
    });
  }
  var listeners = new Map();
  var event = {
    listen: function (name, handler) {
      return invoke("plugin:event|listen", { event: String(name) }).then(function (id) {
        listeners.set(id, handler);
        return function () {
          listeners.delete(id);
          return invoke("plugin:event|unlisten", { event: String(name), id: id });
        };
      });
    },
    emit: function (name, payload) {
      return invoke("plugin:event|emit", { event: String(name), payload: payload === undefined ? null : payload });
    },
    emitTo: function (target, name, payload) {
      return invoke("plugin:event|emit_to", { target: String(target), event: String(name),
                                              payload: payload === undefined ? null : payload });
    },
    __deliver: function (id, name, payloadText) {
      var handler = listeners.get(id);
      if (!handler) return;
      var payload = null;
      try { payload = JSON.parse(payloadText); } catch (e) { return; }
      try { handler({ event: name, id: id, payload: payload }); } catch (e) { console.error(e); }
    }
  };
  Object.defineProperty(window, "__PELMO__", {
    value: { core: Object.freeze({ invoke: invoke }), event: Object.freeze(event) },
    writable: false, configurable: false, enumerable: false
  });
})();
)js";

// The message is merged last, so the positional text wins over a key of the same name:
// message("Hi", {title: "A", message: "B"}) sends title "A" and message "Hi". Options that are not
// an object count as empty. The first three commands take their options flat beside the message,
// while open and save nest them under "options"; the receiver has to expect both shapes. The
// member can be added because only the __PELMO__ property is locked, not the object it holds.
constexpr std::string_view dialog_script = R"js((function () {
  "use strict";
  var api = window.__PELMO__;
  if (!api || !api.core || api.dialog) return;
  var invoke = api.core.invoke;
  function opts(o) { return o && typeof o === "object" ? o : {}; }
  api.dialog = Object.freeze({
    message: function (message, options) {
      return invoke("plugin:dialog|message", Object.assign({}, opts(options), { message: String(message) }));
    },
    ask: function (message, options) {
      return invoke("plugin:dialog|ask", Object.assign({}, opts(options), { message: String(message) }));
    },
    confirm: function (message, options) {
      return invoke("plugin:dialog|confirm", Object.assign({}, opts(options), { message: String(message) }));
    },
    open: function (options) { return invoke("plugin:dialog|open", { options: opts(options) }); },
    save: function (options) { return invoke("plugin:dialog|save", { options: opts(options) }); }
  });
})();
)js";

// The exit code is forced to a number, with 0 for whatever does not convert: exit("3") sends 3,
// while exit() and exit("x") send 0. Note that relaunch goes out under the command name "restart".
constexpr std::string_view process_script = R"js((function () {
  "use strict";
  var api = window.__PELMO__;
  if (!api || !api.core || api.process) return;
  var invoke = api.core.invoke;
  api.process = Object.freeze({
    exit: function (code) { return invoke("plugin:process|exit", { code: Number(code) || 0 }); },
    relaunch: function () { return invoke("plugin:process|restart", {}); }
  });
})();
)js";

// The options of check are the whole argument object, not nested under a key as in the dialog's
// open. The rid goes out unconverted, and JSON drops an undefined one, so download() without it
// sends an empty object.
constexpr std::string_view updater_script = R"js((function () {
  "use strict";
  var api = window.__PELMO__;
  if (!api || !api.core || api.updater) return;
  var invoke = api.core.invoke;
  api.updater = Object.freeze({
    check: function (options) {
      return invoke("plugin:updater|check", options && typeof options === "object" ? options : {});
    },
    download: function (rid) { return invoke("plugin:updater|download", { rid: rid }); },
    install: function (rid) { return invoke("plugin:updater|install", { rid: rid }); },
    downloadAndInstall: function (rid) { return invoke("plugin:updater|download_and_install", { rid: rid }); }
  });
})();
)js";

// Runs in the bridge's own world, so the page cannot replace location, JSON
// or the handler that it uses. Only a call whose arguments parse as JSON
// leaves (a value that is not an object has no keys for the shell); the
// answer goes back to the same frame's page.
constexpr std::string_view relay = R"js((function () {
  "use strict";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.pelmo;
  if (!handler) return;
  var parse = JSON.parse, stringify = JSON.stringify;
  window.addEventListener("pelmo:invoke", function (event) {
    if (typeof event.detail !== "string") return;
    var call;
    try { call = parse(event.detail); } catch (e) { return; }
    if (!call || typeof call.id !== "number" || typeof call.cmd !== "string" || typeof call.args !== "string") return;
    function answer(ok, value) {
      window.dispatchEvent(new CustomEvent("pelmo:reply", { detail: stringify({ id: call.id, ok: ok, value: value }) }));
    }
    var args;
    try { args = parse(call.args); } catch (e) { answer(false, "the arguments are not JSON"); return; }
    var message = stringify({ cmd: call.cmd, args: args, url: String(location.href), top: window.top === window });
    handler.postMessage(message).then(function (value) { answer(true, String(value)); },
                                      function (error) { answer(false, String(error && error.message !== undefined ? error.message : error)); });
  });
})();
)js";

}  // namespace

// The order is part of the contract: a later script that finds no window.__PELMO__ returns
// silently, and its member would be missing from that document. The array is built once, on the
// first call, and its views point at string literals, so callers may keep them for the life of the
// process.
const std::array<std::string_view, 4>& global_scripts() {
  static const std::array<std::string_view, 4> scripts = {core_script, dialog_script, process_script, updater_script};
  return scripts;
}

// As an example, a first call invoke("a", {n: 1}) reaches the relay with id 1 and args as the text
// {"n":1}; the handler receives cmd "a", the parsed args, url and top, but not the id, which stays
// in the relay's closure for the reply. The handler's name is spelled out in the script and must
// equal bridge_handler, or the relay adds no listener and calls get no answer.
std::string_view relay_script() { return relay; }

}  // namespace pelmo_desktop::window
