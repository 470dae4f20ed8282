#include "tools/fill_script.h"

#include <string>

#include "json/writer.h"

namespace pelmo_desktop::tools {

namespace {

// The script around its three values, which go in as JSON string literals in
// this order: origin, user name, password. It looks for the password input 40
// times, 250 ms apart (about ten seconds), for pages that build their form late.
constexpr std::string_view kHead = "(function () {\n  \"use strict\";\n  var origin = ";
constexpr std::string_view kAfterOrigin = ", user = ";
constexpr std::string_view kAfterUser = ", password = ";
constexpr std::string_view kBody = R"js(;
  if (location.origin !== origin) return;
  try {
    if (window.sessionStorage.getItem("pelmo-filled")) return;
  } catch (e) {}
  var tries = 0;
  function put(input, value) {
    var d = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(input), "value");
    if (d && d.set) d.set.call(input, value); else input.value = value;
    input.dispatchEvent(new Event("input", { bubbles: true }));
    input.dispatchEvent(new Event("change", { bubbles: true }));
  }
  function attempt() {
    var pass = document.querySelector("input[type=password]");
    if (!pass) {
      tries += 1;
      if (tries < 40) setTimeout(attempt, 250);
      return;
    }
    var scope = pass.form || document;
    var name = scope.querySelector("#name, input[autocomplete=username]");
    if (!name) {
      var before = Array.prototype.filter.call(
        scope.querySelectorAll("input[type=text], input[type=email], input:not([type])"),
        function (el) { return (el.compareDocumentPosition(pass) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0; });
      name = before.length ? before[before.length - 1] : null;
    }
    if (name) put(name, user);
    put(pass, password);
    password = "";
    try {
      window.sessionStorage.setItem("pelmo-filled", "1");
    } catch (e) {}
    if (pass.form) {
      if (typeof pass.form.requestSubmit === "function") pass.form.requestSubmit();
      else pass.form.submit();
    }
  }
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", attempt);
  else attempt();
})();
)js";

// The longest a value can grow as a JSON string: six bytes ("\u00xx") for
// each byte, and the quotes.
std::size_t literal_room(std::string_view value) { return 6 * value.size() + 2; }

}  // namespace

pelmo_core::SecretText fill_script(std::string_view device_origin, std::string_view username,
                                   std::string_view password) {
  std::string out;
  // Room for everything up front, so that no buffer holding the password is
  // given back unwiped while the text grows.
  out.reserve(kHead.size() + kAfterOrigin.size() + kAfterUser.size() + kBody.size() + literal_room(device_origin) +
              literal_room(username) + literal_room(password) + 16);
  out.append(kHead);
  pelmo_core::json::append_string(out, device_origin);
  out.append(kAfterOrigin);
  pelmo_core::json::append_string(out, username);
  out.append(kAfterUser);
  pelmo_core::json::append_string(out, password);
  out.append(kBody);
  return pelmo_core::SecretText(std::move(out));
}

}  // namespace pelmo_desktop::tools
