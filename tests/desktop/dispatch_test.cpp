/*
 * Drives invoke_handler with command names and JSON argument text, and checks the reply that comes
 * back through the call's callback. The calls run against ShellCommands tables whose bodies record
 * what they got, fail, throw or wait. An Answers object collects the replies and is tied to its
 * CommandCall by call_of; answer() does the whole round trip for one call. Plain commands reply on
 * the calling thread before invoke_handler returns, while awaitable ones reply from the runtime's
 * thread, so shared state is locked. A test's Answers and Recorder must outlive the bodies and
 * replies that point to them.
 */
#include "commands/dispatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commands/shell_runtime.h"

namespace pelmo_desktop {
namespace {

using window::CommandCall;
using window::CommandResult;

// The answers a call got, and on which thread the first came.
struct Answers {
  // Guards `results` and `thread`: a task's reply writes them on a runtime thread while the test
  // reads them on its own.
  std::mutex lock;
  std::vector<CommandResult> results;
  std::thread::id thread;
  std::promise<void> first;

  // The callback keeps a bare pointer to this object, so the Answers must stay alive and in place
  // until the last reply has come.
  window::Reply reply() {
    // The answer is in `results` before `first` is ready, so a test woken by
    // `first` always finds it.
    return [this](CommandResult r) {
      std::lock_guard hold(lock);
      results.push_back(std::move(r));
      // Only the first answer sets the thread and the promise, because a second set_value would
      // throw std::future_error. Later answers are still appended, so a command that replies twice
      // shows up in the count instead of breaking the callback.
      if (results.size() == 1) {
        thread = std::this_thread::get_id();
        first.set_value();
      }
    };
  }
};

// The answers object is reached through the reply callback, so it must outlive the returned call.
// The default address is one of the shell's own pages; the recording bodies that take a caller put
// it, or the window label, in their note.
CommandCall call_of(const std::string& command, const std::string& args, Answers& answers,
                    std::string url = "pelmo://shell.invalid/index.html") {
  return CommandCall{window::Caller{"main", "main", std::move(url), true}, command, args, answers.reply()};
}

// Dispatches and waits for the one answer (a task's comes from the runtime).
CommandResult answer(const ShellCommands& commands, const std::string& command, const std::string& args) {
  Answers answers;
  auto call = call_of(command, args, answers);
  EXPECT_TRUE(invoke_handler(commands, call)) << command;
  EXPECT_EQ(answers.first.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready) << command;
  // The short pause gives a wrong second reply a moment to arrive before the count is checked. It
  // can only catch a duplicate that comes within that time; a correct command just waits a
  // millisecond longer.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::lock_guard hold(answers.lock);
  EXPECT_EQ(answers.results.size(), 1u) << command;
  return answers.results.front();
}

// Bodies that record what they were given.
struct Recorder {
  // Bodies of awaitable commands note from the runtime's thread while the test thread reads
  // `seen`, so both sides take this lock.
  std::mutex lock;
  std::vector<std::string> seen;
  void note(std::string s) {
    std::lock_guard hold(lock);
    seen.push_back(std::move(s));
  }
};

// The quotes keep an empty string apart from an absent value: an empty one prints as "" and a
// missing one as none.
std::string opt(const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : "none"; }

// Every body holds a reference to the recorder, so the recorder must be declared before the table.
// The coroutine lambdas also read their captures through the closure stored in the table, so the
// table must stay alive until a started body has finished.
ShellCommands recording_commands(Recorder& r) {
  ShellCommands c;
  c.probe = [&r](ServerArgs a) -> boost::asio::awaitable<ObjectOutcome> {
    r.note("probe " + a.api + " " + a.token + " " + opt(a.user) + " " +
           (a.password ? "\"" + a.password->view() + "\"" : "none") + " " + opt(a.pin));
    // The three outcome kinds reach the page differently. An ObjectOutcome is already JSON and
    // passes unchanged, a TextOutcome is encoded as a JSON string, and a DoneOutcome that succeeds
    // becomes null.
    co_return std::string(R"({"version":"0.3.0","devices":2})");
  };
  c.connect = [&r](ServerArgs a) -> boost::asio::awaitable<TextOutcome> {
    r.note("connect " + a.api);
    if (a.api == "http://down") co_return pelmo_core::fail("Nothing answered at down.");
    co_return a.api + "/?token=" + a.token;
  };
  c.fetch_cert = [&r](std::string api) -> boost::asio::awaitable<TextOutcome> {
    r.note("fetch_cert " + api);
    co_return pelmo_core::fail(api + " is not an https:// address");
  };
  c.launch_device = [&r](window::Caller caller, std::string ticket,
                         std::optional<std::string> bearer) -> boost::asio::awaitable<TextOutcome> {
    r.note("launch_device " + caller.url + " " + ticket + " " + opt(bearer));
    co_return std::string("WinBox is opening r1 at its login screen.");
  };
  // From here on the bodies return their outcome directly instead of an awaitable, which is what
  // lets them answer on the calling thread.
  c.current = [&r]() -> ObjectOutcome {
    r.note("current");
    return std::string(R"({"api":"","local_running":true})");
  };
  c.use_local = [&r]() -> TextOutcome {
    r.note("use_local");
    return std::string("http://127.0.0.1:4178/");
  };
  c.open_web = [&r](std::string address, bool https) -> DoneOutcome {
    r.note("open_web " + address + (https ? " https" : " http"));
    return {};
  };
  // The caller's address goes into the note, so a row can prove that the body got the caller of
  // this very call.
  c.tools_get = [&r](const window::Caller& caller) -> ObjectOutcome {
    r.note("tools_get " + caller.url);
    return pelmo_core::fail("This can only be changed in the app's own settings window.");
  };
  c.tools_info = [&r]() -> ObjectOutcome {
    r.note("tools_info");
    return std::string(R"({"winbox":false})");
  };
  c.tools_save_path = [&r](const window::Caller& caller, std::string path) -> DoneOutcome {
    r.note("tools_save_path " + caller.window_label + " " + path);
    return {};
  };
  c.open_tools_window = [&r]() -> DoneOutcome {
    r.note("open_tools_window");
    return {};
  };
  return c;
}

struct ArgCase {
  const char* command;
  const char* args;
  CommandResult result;
  const char* body;  // what the body saw; nullptr when it must not run
};

// Takes the reply as finished JSON, so a text answer needs its own inner quotes: the text ab is
// written as ok("\"ab\""). A failure is compared as plain text without JSON quoting.
CommandResult ok(const char* json) { return std::string(json); }
CommandResult fails(const char* text) { return std::unexpected(std::string(text)); }

// Pins how arguments are read. A missing required key and a value of the wrong type give different
// texts, and the first bad key in the body's order is reported: open_web with {} names address
// although https is missing too. For the optional user, password and pin, null means the same as
// absent, while a required string refuses null. Unknown keys are ignored.
TEST(Dispatch, ReadsArgumentsByKeyWithTheLayersTexts) {
  const ArgCase cases[] = {
      // No argument object, an empty one, or no object at all: no keys.
      {"tools_info", "", ok(R"({"winbox":false})"), "tools_info"},
      {"tools_info", "{}", ok(R"({"winbox":false})"), "tools_info"},
      {"tools_info", "[1,2]", ok(R"({"winbox":false})"), "tools_info"},
      {"tools_info", "not json", ok(R"({"winbox":false})"), "tools_info"},
      {"open_web", R"({"address":"10.0.0.1","https":"true"})",
       fails("invalid args `https` for command `open_web`: invalid type: string \"true\", expected a boolean"),
       nullptr},
      {"open_web", "{}", fails("command open_web missing required key address"), nullptr},
      {"open_web", R"({"https":true})", fails("command open_web missing required key address"), nullptr},
      {"open_web", R"({"address":"10.0.0.1"})", fails("command open_web missing required key https"), nullptr},
      {"open_web", R"({"address":5,"https":true})",
       fails("invalid args `address` for command `open_web`: invalid type: integer `5`, expected a string"), nullptr},
      {"open_web", R"({"address":null,"https":true})",
       fails("invalid args `address` for command `open_web`: invalid type: null, expected a string"), nullptr},
      {"open_web", R"({"address":"10.0.0.1","https":false,"x":[1]})", ok("null"), "open_web 10.0.0.1 http"},
      {"probe", R"({"api":"http://h","token":"t","user":null,"password":null,"pin":null})",
       ok(R"({"version":"0.3.0","devices":2})"), "probe http://h t none none none"},
      {"probe", R"({"api":"http://h","token":"t"})", ok(R"({"version":"0.3.0","devices":2})"),
       "probe http://h t none none none"},
      {"probe", R"({"api":"http://h","token":"","user":"ann","password":"pw","pin":"AB:CD"})",
       ok(R"({"version":"0.3.0","devices":2})"), R"(probe http://h  "ann" "pw" "AB:CD")"},
      {"probe", R"({"api":"http://h","token":null})",
       fails("invalid args `token` for command `probe`: invalid type: null, expected a string"), nullptr},
      {"probe", R"({"token":"t"})", fails("command probe missing required key api"), nullptr},
      {"probe", R"({"api":"http://h","token":"t","pin":7})",
       fails("invalid args `pin` for command `probe`: invalid type: integer `7`, expected a string"), nullptr},
      {"connect", R"({"api":"http://h","token":"t"})", ok(R"("http://h/?token=t")"), "connect http://h"},
      {"connect", R"({"api":"http://down","token":"t"})", fails("Nothing answered at down."), "connect http://down"},
      {"connect", R"({"api":"http://h"})", fails("command connect missing required key token"), nullptr},
      {"fetch_cert", R"({"api":"http://h"})", fails("http://h is not an https:// address"), "fetch_cert http://h"},
      {"fetch_cert", R"({"api":true})",
       fails("invalid args `api` for command `fetch_cert`: invalid type: boolean `true`, expected a string"), nullptr},
      {"launch_device", R"({"ticket":"ab","bearer":null})", ok(R"("WinBox is opening r1 at its login screen.")"),
       "launch_device pelmo://shell.invalid/index.html ab none"},
      {"launch_device", R"({"ticket":"ab","bearer":"ps_x"})", ok(R"("WinBox is opening r1 at its login screen.")"),
       R"(launch_device pelmo://shell.invalid/index.html ab "ps_x")"},
      {"launch_device", R"({"bearer":"x"})", fails("command launch_device missing required key ticket"), nullptr},
      {"current", "{}", ok(R"({"api":"","local_running":true})"), "current"},
      {"use_local", "{}", ok(R"("http://127.0.0.1:4178/")"), "use_local"},
      {"tools_get", "{}", fails("This can only be changed in the app's own settings window."),
       "tools_get pelmo://shell.invalid/index.html"},
      {"tools_save_path", R"({"path":" \"C:\\x\" "})", ok("null"), R"(tools_save_path main  "C:\x" )"},
      {"tools_save_path", R"({"path":["x"]})",
       fails("invalid args `path` for command `tools_save_path`: invalid type: sequence, expected a string"), nullptr},
      {"open_tools_window", R"({"ignored":1})", ok("null"), "open_tools_window"},
  };
  for (const auto& c : cases) {
    // A fresh recorder and table for each row keep one row's note from being counted in the next.
    Recorder recorder;
    const ShellCommands commands = recording_commands(recorder);
    EXPECT_EQ(answer(commands, c.command, c.args), c.result) << c.command << " " << c.args;
    std::lock_guard hold(recorder.lock);
    // A row with a body text demands exactly that one note, so a body that ran twice fails as
    // well. A null body means the call must be refused before the body starts, not after it has
    // had an effect.
    if (c.body) {
      EXPECT_EQ(recorder.seen, std::vector<std::string>{c.body}) << c.command << " " << c.args;
    } else {
      EXPECT_TRUE(recorder.seen.empty()) << c.command << " " << c.args;
    }
  }
}

// A false return means the call was not taken: no reply may have been sent, and the call must
// still be whole so that the layer can handle it.
TEST(Dispatch, UnknownNamesAndMissingBodiesAreLeftToTheLayer) {
  Recorder recorder;
  ShellCommands commands = recording_commands(recorder);
  // A known name whose body is empty has to be treated like an unknown one rather than called.
  commands.tools_info = nullptr;
  // The first two names differ from a real command only by case and by a trailing space, which
  // shows that names are compared exactly.
  for (const char* name : {"Current", "current ", "plugin:window|title", "", "tools_info"}) {
    Answers answers;
    auto call = call_of(name, "{}", answers);
    EXPECT_FALSE(invoke_handler(commands, call)) << name;
    // A handler that moved the name or the arguments out before it gave up would hand the layer an
    // emptied call.
    EXPECT_EQ(call.command, name);
    EXPECT_EQ(call.args_json, "{}");
    EXPECT_TRUE(answers.results.empty());
  }
  EXPECT_TRUE(recorder.seen.empty());
}

TEST(Dispatch, EventThreadCommandsAnswerBeforeReturning) {
  Recorder recorder;
  const ShellCommands commands = recording_commands(recorder);
  for (const char* name : {"current", "use_local", "tools_info", "open_tools_window", "tools_get"}) {
    Answers answers;
    auto call = call_of(name, "{}", answers);
    ASSERT_TRUE(invoke_handler(commands, call));
    // Read without the lock on purpose: the reply must already be there when invoke_handler
    // returns, and on this same thread. A command moved to the runtime would fail here. For
    // tools_get the answer is a failure, which counts just the same.
    ASSERT_EQ(answers.results.size(), 1u) << name;
    EXPECT_EQ(answers.thread, std::this_thread::get_id()) << name;
  }
}

// Two calls of the same command overlap: the first one dispatched is held back until the second
// has answered. This fails if tasks are run one after the other or if replies are kept in the
// order of dispatch.
TEST(Dispatch, TasksAnswerOnTheRuntimeInTheOrderTheyFinish) {
  std::promise<void> release_slow;
  // A shared_future can be copied, which is needed because the handler captures it and passes a
  // copy on to the blocking job.
  std::shared_future<void> slow_released = release_slow.get_future().share();
  ShellCommands commands;
  commands.probe = [slow_released](ServerArgs a) -> boost::asio::awaitable<ObjectOutcome> {
    if (a.api == "http://slow") {
      // The wait goes to the blocking pool and the coroutine only suspends. Waiting in the
      // coroutine itself would hold a runtime thread, and the fast call might then never get to
      // run.
      auto job = on_blocking_pool([slow_released] {
        slow_released.wait();
        return 0;
      });
      auto waited = co_await std::move(job);
      if (!waited) co_return pelmo_core::fail(std::move(waited.error()));
    }
    // The result type is an object outcome, which is not encoded again, so the quotes that make it
    // a JSON string are added here.
    co_return "\"" + a.api + "\"";
  };

  Answers slow, fast;
  auto slow_call = call_of("probe", R"({"api":"http://slow","token":""})", slow);
  auto fast_call = call_of("probe", R"({"api":"http://fast","token":""})", fast);
  ASSERT_TRUE(invoke_handler(commands, slow_call));
  ASSERT_TRUE(invoke_handler(commands, fast_call));
  ASSERT_EQ(fast.first.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  {
    // The slow job has not been released yet, so its reply must still be missing although it was
    // dispatched first.
    std::lock_guard hold(slow.lock);
    EXPECT_TRUE(slow.results.empty());
  }
  EXPECT_NE(fast.thread, std::this_thread::get_id());
  release_slow.set_value();
  ASSERT_EQ(slow.first.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Both replies are read together, so scoped_lock takes the two mutexes in a way that cannot
  // deadlock.
  std::scoped_lock hold(slow.lock, fast.lock);
  ASSERT_EQ(slow.results.size(), 1u);
  ASSERT_EQ(fast.results.size(), 1u);
  EXPECT_EQ(slow.results.front(), ok(R"("http://slow")"));
  EXPECT_EQ(fast.results.front(), ok(R"("http://fast")"));
}

TEST(Dispatch, ATaskThatThrowsStillAnswersOnce) {
  ShellCommands commands;
  commands.fetch_cert = [](std::string) -> boost::asio::awaitable<TextOutcome> {
    throw std::runtime_error("boom");
    // Never reached, but the co_return is what makes this lambda a coroutine. Without it the
    // exception would leave the call itself instead of the awaited task, and another path would be
    // tested.
    co_return std::string();
  };
  EXPECT_EQ(answer(commands, "fetch_cert", R"({"api":"https://h"})"), fails("the command's task ended: boom"));
}

// The page gets the outermost context first and then its cause, joined by ": ". The text is
// checked once for each outcome kind, since text, object and done replies could each turn an error
// into text in their own way.
TEST(Dispatch, AFailureReachesThePageWithItsCauses) {
  const pelmo_core::Error refused = pelmo_core::Error("Connection refused").context("connect to 127.0.0.1:1");
  ShellCommands commands;
  commands.fetch_cert = [refused](std::string) -> boost::asio::awaitable<TextOutcome> {
    co_return pelmo_core::fail(refused);
  };
  commands.current = [refused]() -> ObjectOutcome { return pelmo_core::fail(refused); };
  commands.open_tools_window = [refused]() -> DoneOutcome { return pelmo_core::fail(refused); };
  for (const auto& [command, args] : {std::pair{"fetch_cert", R"({"api":"https://h"})"}, std::pair{"current", "{}"},
                                      std::pair{"open_tools_window", "{}"}}) {
    EXPECT_EQ(answer(commands, command, args), fails("connect to 127.0.0.1:1: Connection refused")) << command;
  }
}

TEST(Dispatch, TextRepliesAreJsonStrings) {
  ShellCommands commands;
  // Holds the characters that must be escaped in JSON: quotes, a line break and a backslash at the
  // very end, which would swallow the closing quote if it were left as it is.
  commands.use_local = []() -> TextOutcome { return std::string("a \"quoted\"\npage\\"); };
  EXPECT_EQ(answer(commands, "use_local", "{}"), ok(R"("a \"quoted\"\npage\\")"));
}

}  // namespace
}  // namespace pelmo_desktop
