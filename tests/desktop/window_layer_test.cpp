// The window layer's pieces that need no display: call routing, the relay's
// message, addresses and origins, the context thread, the icon, the module table.
#include <pthread.h>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "window/address.h"
#include "window/bridge_message.h"
#include "window/call_route.h"
#include "window/icon.h"
#include "window/module_commands.h"
#include "window/stack_thread.h"

namespace {

using namespace pelmo_desktop::window;

// Answers are kept in a list and not in a single slot, so a call that is answered twice shows up
// as a size of two.
struct Trace {
  std::vector<std::string> steps;
  std::vector<CommandResult> answers;
};

// The reply writes into trace by reference, so the trace must outlive the call. The caller is the
// top frame of the main window on an own page.
CommandCall call_of(Trace& trace, std::string command) {
  return CommandCall{Caller{"main", "main", "pelmo://shell.invalid/index.html", true}, std::move(command), "{}",
                     [&trace](CommandResult r) { trace.answers.push_back(std::move(r)); }};
}

// The order of a call's way: admission, then modules or the shell, each once.
TEST(CallRoute, AdmissionComesFirstThenModulesOrTheShell) {
  Trace trace;
  Admission admission = [&](const Caller& caller, std::string_view command) -> std::expected<void, std::string> {
    // The step is recorded before the verdict, so refused calls leave a trace as well.
    trace.steps.push_back("admit " + std::string(command) + " from " + caller.window_label);
    if (command == "refused" || command == "plugin:dialog|message")
      return std::unexpected("Command " + std::string(command) + " not allowed by ACL");
    return {};
  };
  PluginHandler plugins = [&](CommandCall& call) {
    trace.steps.push_back("module " + call.command);
    // Returning false without replying means that the module has no such command; the router then
    // has to give the "not found" answer itself.
    if (call.command != "plugin:window|title") return false;
    call.reply(std::string("\"Pelmo\""));
    return true;
  };
  Dispatch dispatch = [&](CommandCall call) {
    trace.steps.push_back("shell " + call.command);
    call.reply(std::string("null"));
  };
  // A refused call stops after one step. An admitted name with the "plugin:" prefix goes to the
  // modules and never on to the shell, even when no module knows it; a plain name such as
  // "current" skips the modules.
  struct Case {
    const char* command;
    std::vector<std::string> steps;
    CommandResult answer;
  } cases[] = {
      {"refused", {"admit refused from main"}, std::unexpected("Command refused not allowed by ACL")},
      {"plugin:dialog|message",
       {"admit plugin:dialog|message from main"},
       std::unexpected("Command plugin:dialog|message not allowed by ACL")},
      {"plugin:window|title", {"admit plugin:window|title from main", "module plugin:window|title"}, "\"Pelmo\""},
      {"plugin:window|nonsense",
       {"admit plugin:window|nonsense from main", "module plugin:window|nonsense"},
       std::unexpected("Command plugin:window|nonsense not found")},
      {"current", {"admit current from main", "shell current"}, "null"},
  };
  for (const Case& c : cases) {
    // Assigning to the same object keeps the references held by the three handlers valid.
    trace = {};
    route_call(call_of(trace, c.command), admission, plugins, dispatch);
    EXPECT_EQ(trace.steps, c.steps) << c.command;
    // Exactly one answer is required, and it must be there when route_call returns. The assertion
    // also guards the index below.
    ASSERT_EQ(trace.answers.size(), 1u) << c.command;
    EXPECT_EQ(trace.answers[0], c.answer) << c.command;
  }
}

TEST(CallRoute, MissingPartsAnswerWithoutRunningAnything) {
  Trace trace;
  Admission yes = [](const Caller&, std::string_view) -> std::expected<void, std::string> { return {}; };
  // A missing admission refuses the call and does not let it through. With admission in place, a
  // missing module handler or shell gives "not found" instead.
  route_call(call_of(trace, "current"), nullptr, nullptr, nullptr);
  route_call(call_of(trace, "current"), yes, nullptr, nullptr);
  route_call(call_of(trace, "plugin:app|name"), yes, nullptr, nullptr);
  ASSERT_EQ(trace.answers.size(), 3u);
  EXPECT_EQ(trace.answers[0], CommandResult(std::unexpected("Command current not allowed by ACL")));
  EXPECT_EQ(trace.answers[1], CommandResult(std::unexpected("Command current not found")));
  EXPECT_EQ(trace.answers[2], CommandResult(std::unexpected("Command plugin:app|name not found")));
}

TEST(BridgeMessage, OnlyTheRelaysFormIsTaken) {
  auto ok = parse_bridge_message(
      R"({"cmd":"connect","args":{"api":"http://h","pin":null},"url":"http://127.0.0.1:9/x?y","top":false})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->command, "connect");
  // The arguments stay JSON text and are not unpacked; a null member is kept.
  EXPECT_EQ(ok->args_json, R"({"api":"http://h","pin":null})");
  EXPECT_EQ(ok->url, "http://127.0.0.1:9/x?y");
  EXPECT_FALSE(ok->top_frame);
  // Arguments that are not an object are the shell's to judge.
  auto listed = parse_bridge_message(R"({"cmd":"c","args":[1],"url":"u","top":true})");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->args_json, "[1]");
  // Each of these fails for a reason of its own: no text, an array, no JSON, a numeric command,
  // missing arguments, a missing address, a flag given as text, and a missing flag. No field has a
  // default.
  for (const char* bad : {"", "[]", "not json", R"({"cmd":1,"args":{},"url":"u","top":true})",
                          R"({"cmd":"c","url":"u","top":true})", R"({"cmd":"c","args":{},"top":true})",
                          R"({"cmd":"c","args":{},"url":"u","top":"yes"})", R"({"cmd":"c","args":{},"url":"u"})"})
    EXPECT_FALSE(parse_bridge_message(bad)) << bad;
}

TEST(Address, RelativeAddressesNameOwnPages) {
  // With or without a leading slash the name lands at the root of the own host, while full
  // addresses pass through unchanged.
  EXPECT_EQ(resolve_address("tools.html"), "pelmo://shell.invalid/tools.html");
  EXPECT_EQ(resolve_address("/index.html"), "pelmo://shell.invalid/index.html");
  EXPECT_EQ(resolve_address("http://127.0.0.1:4178/"), "http://127.0.0.1:4178/");
  EXPECT_EQ(resolve_address("pelmo://shell.invalid/index.html"), "pelmo://shell.invalid/index.html");
  // The bracket of the IPv6 host is never closed, so there is no address to return.
  EXPECT_FALSE(resolve_address("http://[::1"));
}

TEST(Address, OriginsAreFormedAsTheUrlStandardDoes) {
  struct Case {
    const char* address;
    const char* origin;
  } cases[] = {
      {"http://127.0.0.1:4178/", "http://127.0.0.1:4178"},
      {"HTTP://Example.COM/a?b#c", "http://example.com"},
      {"http://example.com:80/", "http://example.com"},
      {"https://example.com:443/x", "https://example.com"},
      {"https://example.com:8443/x", "https://example.com:8443"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"pelmo://shell.invalid/index.html", "pelmo://shell.invalid"},
  };
  // Scheme and host become lower case, and path, query and fragment are dropped. A port goes only
  // when it is the scheme's default: 443 disappears from https, 8443 stays.
  for (const Case& c : cases) EXPECT_EQ(origin_of(c.address), c.origin) << c.address;
  // An address without a host yields no origin at all, not an empty one.
  EXPECT_FALSE(origin_of("about:blank"));
  EXPECT_FALSE(origin_of("not an address"));
}

TEST(Address, OwnPagesAreTheOwnSchemeAtTheOwnHost) {
  EXPECT_TRUE(is_own_page("pelmo://shell.invalid/index.html"));
  // Letter case does not matter in the scheme, and neither the page, the query nor the fragment
  // affects the result.
  EXPECT_TRUE(is_own_page("PELMO://shell.invalid/tools.html?x#y"));
  // The own host under another scheme is whatever a proxy or resolver answers;
  // the own scheme at another host, port or user is answered by nothing of ours.
  EXPECT_FALSE(is_own_page("PELMO://other/x"));
  EXPECT_FALSE(is_own_page("http://shell.invalid/"));
  EXPECT_FALSE(is_own_page("https://SHELL.invalid:8443/tools.html"));
  EXPECT_FALSE(is_own_page("pelmo://shell.invalid:1/index.html"));
  EXPECT_FALSE(is_own_page("pelmo://a:b@shell.invalid/index.html"));
  EXPECT_FALSE(is_own_page("http://127.0.0.1:4178/"));
  EXPECT_FALSE(is_own_page("http://shell.invalid.example.com/"));
  EXPECT_FALSE(is_own_page("about:blank"));
  EXPECT_FALSE(is_own_page(""));
}

TEST(StackThread, TheBodyRunsOnAnEightMebibyteStackAndIsWaitedFor) {
  // The body fills these locals from another thread. Reading them afterwards without a lock is
  // sound only because run_on_large_stack returns after the body has ended.
  std::size_t stack = 0;
  char name[16] = {};
  auto done = run_on_large_stack("pelmo-context", [&] {
    pthread_attr_t attr;
    // Asks for the attributes of the running thread; they hold memory of their own, hence the
    // destroy call below.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    // Linux limits a thread name to 16 bytes with its terminator; "pelmo-context" needs 14.
    pthread_getname_np(pthread_self(), name, sizeof name);
  });
  ASSERT_TRUE(done);
  // At least, not exactly: the system may give more than was asked for.
  EXPECT_GE(stack, kContextStackBytes);
  EXPECT_STREQ(name, "pelmo-context");
}

TEST(StackThread, AThreadThatCannotStartIsReportedWithItsReason) {
  bool ran = false;
  // A stack below the system's minimum cannot be had.
  auto done = run_on_large_stack("pelmo-context", [&] { ran = true; }, 1);
  ASSERT_FALSE(done);
  EXPECT_FALSE(ran);
  // The message names 8MiB although this call asked for a single byte, so the text is fixed and
  // does not follow the argument.
  EXPECT_EQ(done.error().message(), "unable to create thread with 8MiB stack");
  ASSERT_NE(done.error().cause(), nullptr);
  // The full text is the message, a colon and then the cause. The cause comes from the system, so
  // its wording is not compared.
  EXPECT_TRUE(done.error().to_string().starts_with("unable to create thread with 8MiB stack: "));
}

TEST(StackThread, AFatalStartUpFailureEndsWithStatus101) {
  // The exit happens in a child process, and the last argument is a pattern that its standard
  // error must match.
  EXPECT_EXIT(exit_fatal("the generated context failed during its creation"), testing::ExitedWithCode(101),
              "the generated context failed during its creation");
}

TEST(Icon, ASizeBelowOneFallsBackTo32OnItsOwn) {
  // Each side is judged alone: {0, 48} becomes 32 by 48, and {64, -1} becomes 64 by 32.
  EXPECT_EQ(window_icon_size({0, 48}).width, 32);
  EXPECT_EQ(window_icon_size({0, 48}).height, 48);
  EXPECT_EQ(window_icon_size({64, -1}).width, 64);
  EXPECT_EQ(window_icon_size({64, -1}).height, 32);
  EXPECT_EQ(window_icon_size().width, 32);
}

TEST(Icon, AnIconIsDecodedToRgbaAtTheAskedSize) {
  // A 2 x 1 opaque red PNG.
  GdkPixbuf* red = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 2, 1);
  // The fill value is read as RRGGBBAA; the alpha part has no effect on a pixbuf without an alpha
  // channel.
  gdk_pixbuf_fill(red, 0xff0000ffu);
  gchar* buffer = nullptr;
  gsize length = 0;
  ASSERT_TRUE(gdk_pixbuf_save_to_buffer(red, &buffer, &length, "png", nullptr, nullptr));
  // Copied by length, since PNG data contains zero bytes. The copy also allows GLib's buffer to be
  // freed at once.
  std::vector<unsigned char> png(buffer, buffer + length);
  g_free(buffer);
  g_object_unref(red);
  auto icon = load_icon(png, window_icon_size({0, 0}));
  ASSERT_TRUE(icon) << icon.error();
  // The size {0, 0} turns into 32 by 32, and the 2 x 1 picture is stretched to fill it without
  // keeping its proportions.
  EXPECT_EQ(icon->width, 32u);
  EXPECT_EQ(icon->height, 32u);
  // Four bytes for each pixel make 4096, although the source had no alpha. The added alpha reads
  // 255, which is opaque.
  ASSERT_EQ(icon->rgba.size(), 32u * 32u * 4u);
  EXPECT_EQ(icon->rgba[0], 255);
  EXPECT_EQ(icon->rgba[1], 0);
  EXPECT_EQ(icon->rgba[3], 255);
  static const unsigned char junk[] = {1, 2, 3, 4};
  // Bytes that are no picture give an empty result from both functions, not a blank icon.
  EXPECT_FALSE(load_icon(junk, {32, 32}));
  EXPECT_FALSE(default_window_icon(junk, {32, 32}));
}

TEST(ModuleCommands, EveryFrameworkModuleCommandHasAHandler) {
  auto names = module_command_names();
  // The counts below add up to 92 (8 + 4 + 5 + 22 + 8 + 1 + 12 + 4 + 28), so a command added to
  // any module must change its own count and this total.
  EXPECT_EQ(names.size(), 92u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  auto count = [&](std::string_view module) {
    // The prefixes end with the bar, so a module whose name merely begins the same way is not
    // counted.
    return std::count_if(names.begin(), names.end(), [&](std::string_view n) { return n.starts_with(module); });
  };
  EXPECT_EQ(count("plugin:app|"), 8);
  EXPECT_EQ(count("plugin:event|"), 4);
  EXPECT_EQ(count("plugin:image|"), 5);
  EXPECT_EQ(count("plugin:menu|"), 22);
  EXPECT_EQ(count("plugin:path|"), 8);
  EXPECT_EQ(count("plugin:resources|"), 1);
  EXPECT_EQ(count("plugin:tray|"), 12);
  EXPECT_EQ(count("plugin:webview|"), 4);
  EXPECT_EQ(count("plugin:window|"), 28);
  // The framework-version command sorts between these two.
  auto at = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_EQ(at("plugin:app|toolkit_version"), at("plugin:app|supports_multiple_windows") + 1);
  EXPECT_EQ(at("plugin:app|version"), at("plugin:app|toolkit_version") + 1);
  // The shell drives the dialog, process and updater plugins itself; pages get no handler.
  EXPECT_EQ(count("plugin:dialog|") + count("plugin:process|") + count("plugin:updater|"), 0);
}

}  // namespace
