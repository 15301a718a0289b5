// The real WebKitGTK shell under Xvfb, with a page of the test's own: commands, rejections,
// events, the shell commands' grant, and calls from documents that are not the program's page.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "app/runtime.h"
#include "shell/app_context.h"
#include "shell/gtk/gtk_shell.h"
#include "support/scoped_user_dirs.h"
#include "support/shell_page.h"
#include "support/xvfb.h"

namespace varnolt {
namespace {

using nlohmann::json;

// The top document: an empty iframe that main() fills through srcdoc later, and the module script,
// both served from the page table in page_.
const char* kIndex = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>shell test</title></head>
<body><iframe id="frame"></iframe><script type="module" src="/assets/test.js"></script></body></html>
)";

// Picks its path by location: another host runs foreignPage, a query with refused= runs
// afterReturn, anything else runs main. Each path ends by invoking report or report2, and report2
// closes the app. settle turns every answer into {ok} or {err}, so the C++ side compares plain
// objects. The test expects main's navigation to be refused, so foreignPage and afterReturn never
// run and report2 comes from main with `stayed`.
const char* kScript = R"JS(
const handler = window.webkit.messageHandlers.varnolt;
const invoke = (cmd, args = {}) => handler.postMessage({cmd, args});
const text = (e) => (e instanceof Error ? "Error: " + e.message : e);
const settle = (p) => p.then((v) => ({ok: v}), (e) => ({err: text(e)}));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Waits for `done` (at most 30 s: the checks after it name what did not come).
async function until(done) {
  for (const end = Date.now() + 30000; !done() && Date.now() < end;) await sleep(20);
}
const callbacks = new Map();
window.__varnoltEvent = (id, message) => {
  const cb = callbacks.get(id);
  if (cb) cb(message);
};
const listen = (event, id) => settle(invoke("plugin:event|listen", {event, target: {kind: "Any"}, handler: id}));

async function foreignPage() {
  // The same scheme under another host is another origin: every call is refused.
  const r = await settle(invoke("echo", {from: "elsewhere"}));
  location.href = "varnolt://localhost/?refused=" + encodeURIComponent(JSON.stringify(r));
}

async function afterReturn() {
  // A new document: the listeners of the first one are gone, though their ids are reused.
  const seen = [];
  for (const id of [1, 2, 3]) callbacks.set(id, (m) => seen.push(m));
  await invoke("emit", {event: "test://ping", payload: "after reload"});
  await sleep(500);
  await invoke("report2", {refused: JSON.parse(new URLSearchParams(location.search).get("refused")), seen});
}

async function main() {
  const r = {};
  r.echo = await settle(invoke("echo", {a: 1, s: "é \u2028 </script> \"q\"", n: null, list: [1, "2"]}));
  r.noArgs = await settle(handler.postMessage({cmd: "echo"}));
  r.answerKeys = Object.keys(await invoke("ordered_answer"));
  r.fail = await settle(invoke("fail"));
  r.failObject = await settle(invoke("fail_object"));
  r.thrown = await settle(invoke("throw"));
  r.later = await settle(invoke("later"));
  r.unknown = await settle(invoke("no_such_command"));
  r.notGranted = await settle(invoke("plugin:window|title"));
  r.notShell = await settle(invoke("plugin:fs|read_file", {path: "/etc/passwd"}));
  r.notAnObject = await settle(handler.postMessage("just text"));
  r.argsNotAnObject = await settle(handler.postMessage({cmd: "echo", args: [1]}));
  r.listenWithoutHandler = await settle(invoke("plugin:event|listen", {event: "test://ping", target: {kind: "Any"}}));
  r.listenBadName = await listen("bad name!", 9);

  const events = {1: [], 2: [], 3: []};
  for (const id of [1, 2, 3]) callbacks.set(id, (m) => events[id].push(m));
  r.listen1 = await listen("test://ping", 1);
  r.listen2 = await listen("test://ping", 2);
  r.listen3 = await listen("test://ordered", 3);
  const payload = {text: "é \u2028 </script> \"q\" ${x}", n: 1.5, nested: {list: [1, null, true]}};
  await invoke("emit", {event: "test://ping", payload});
  await until(() => events[1].length >= 1 && events[2].length >= 1);
  await invoke("emit_ordered", {event: "test://ordered"});
  await until(() => events[3].length >= 1);
  r.orderedKeys = events[3].length ? Object.keys(events[3][0].payload) : null;
  r.unlisten = await settle(invoke("plugin:event|unlisten", {event: "test://ping", eventId: r.listen1.ok}));
  await invoke("emit", {event: "test://ping", payload: 2});
  await until(() => events[2].length >= 2);
  await sleep(200);
  r.events = events;

  // A counted event is reported handled only once its listeners have run; one that nobody
  // listens to, at once.
  const counted = [];
  callbacks.set(4, (m) => counted.push(m.payload));
  callbacks.set(5, (m) => counted.push(m.payload));
  await listen("test://counted", 4);
  await listen("test://counted", 5);
  await invoke("emit_counted", {event: "test://counted", payload: "c"});
  r.countedSeenWhenHandled = counted.length;
  await invoke("emit_counted", {event: "test://unheard", payload: "u"});

  r.dropped = await Promise.race([settle(invoke("drop")), sleep(30000).then(() => "pending")]);

  // A frame has a window of its own, without the top document's transport.
  r.frame = await new Promise((resolve) => {
    window.addEventListener("message", (e) => resolve(e.data));
    document.getElementById("frame").srcdoc =
      "<script>window.webkit.messageHandlers.varnolt.postMessage({cmd: 'echo', args: {}})" +
      ".then((v) => parent.postMessage({ok: v}, '*'), (e) => parent.postMessage({err: e.message}, '*'));</" + "script>";
  });
  r.fetched = await (await fetch("/data%2Etxt")).text();
  r.missing = (await (await fetch("/assets/missing.js")).text()).includes("shell test");
  r.secure = window.isSecureContext;
  r.videoDecoder = typeof VideoDecoder;
  await invoke("report", r);
  // Another origin is never loaded: the document stays and reports again.
  location.href = "varnolt://elsewhere/";
  await sleep(1000);
  await invoke("report2", {stayed: location.host, seen: []});
}

if (location.host !== "localhost") foreignPage();
else if (location.search.includes("refused=")) afterReturn();
else main().catch((e) => invoke("report", {crash: text(e)}));
)JS";

// The members are built in declaration order, so the Xvfb display exists before SetUp reads it.
// SetUp stops the test if the display did not start, and points the shell at it.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.ok());
    dirs_.set_env("DISPLAY", xvfb_.display());
    dirs_.set_env("WAYLAND_DISPLAY", std::nullopt);
    // A loopback address on port 1.
    dirs_.set_env("VARNOLT_WS_BASE", "ws://127.0.0.1:1");
  }

  testing::Xvfb xvfb_;
  testing::ScopedUserDirs dirs_;
  // Each path maps to its content. The script fetches /data%2Etxt, so that request is served only
  // once the path is percent-decoded to /data.txt. /assets/missing.js is absent, and the script
  // expects the index page in its place.
  testing::PageFiles page_{{{"/index.html", kIndex}, {"/assets/test.js", kScript}, {"/data.txt", "data file"}}};
};

TEST_F(ShellTest, CommandsEventsAndRefusalsThroughTheRealWebview) {
  // Runtime threads for the commands that answer off the main thread: later, emit, emit_counted
  // and drop post their work to this executor.
  Runtime runtime(2);
  auto state = std::make_shared<AppState>();
  state->ws_base = "ws://test";
  // The thread that builds and runs the app. The handler compares every call's thread against it,
  // and all_on_main records the result.
  const std::thread::id main_thread = std::this_thread::get_id();

  json report, report2;
  std::vector<std::string> dispatched;
  bool all_on_main = true;
  bool state_handed = true;
  std::map<std::string, int> handled_counts;  // touched on the main thread only
  // Set right after build(). The handler reads it only for report2, which the page sends long
  // after the build, so it is set by then.
  webview::Application* app = nullptr;

  webview::Builder builder;
  // Returning false marks a command as unknown, and the page gets "command <name> not found". A
  // command that throws is rejected with the exception's message. Both cases are checked against
  // report below.
  builder.manage(state).runtime(runtime.executor()).invoke_handler([&](Invocation inv) -> bool {
    dispatched.push_back(inv.command);
    all_on_main = all_on_main && std::this_thread::get_id() == main_thread;
    state_handed = state_handed && inv.state == state && inv.app != nullptr;
    const std::string& c = inv.command;
    if (c == "echo") {
      // Answers with the args unchanged. noArgs expects {}, so a call that has no args reaches the
      // handler as an empty object.
      inv.resolve(inv.args);
    } else if (c == "ordered_answer") {
      // ordered_json keeps insertion order. answerKeys expects zeta before alpha, so the shell
      // must pass the answer on without sorting its keys.
      nlohmann::ordered_json answer;
      answer["zeta"] = 1;
      answer["alpha"] = 2;
      inv.resolve(answer);
    } else if (c == "fail") {
      inv.reject("nenhum pedido");
    } else if (c == "fail_object") {
      inv.reject(json{{"code", 7}});
    } else if (c == "throw") {
      throw std::runtime_error("a command that throws");
    } else if (c == "later") {
      // The shared timer is captured in its own handler, which keeps it alive until it fires.
      // resolve is copied out of inv, so the answer arrives from a runtime thread after the
      // handler has already returned true.
      auto timer = std::make_shared<boost::asio::steady_timer>(runtime.executor(), std::chrono::milliseconds(30));
      timer->async_wait([timer, resolve = inv.resolve](auto) { resolve("answered from a runtime thread"); });
    } else if (c == "emit") {
      // inv is copied into the posted task, so emit and resolve run on a runtime thread while the
      // handler has already returned.
      boost::asio::post(runtime.executor(), [inv] {
        inv.app->emit(inv.args.at("event").get<std::string>(), inv.args.at("payload"));
        inv.resolve(nullptr);
      });
    } else if (c == "emit_ordered") {
      nlohmann::ordered_json payload;
      payload["zeta"] = 1;
      payload["alpha"] = 2;
      payload["mid"] = 3;
      // emit_ordered must keep the key order zeta, alpha, mid; the page reports it as orderedKeys.
      inv.app->emit_ordered(inv.args.at("event").get<std::string>(), payload);
      inv.resolve(nullptr);
    } else if (c == "emit_counted") {
      // Answers from `handled`: the page's await ends after it.
      boost::asio::post(runtime.executor(), [inv, &handled_counts] {
        const std::string event = inv.args.at("event").get<std::string>();
        inv.app->emit_counted(event, inv.args.at("payload"), [inv, event, &handled_counts] {
          ++handled_counts[event];
          inv.resolve(nullptr);
        });
      });
    } else if (c == "drop") {
      // The posted task holds the last copy of inv and is destroyed on a runtime thread without
      // answering. The page must then see "command drop gave no answer" rather than a call that
      // stays pending for 30 s.
      boost::asio::post(runtime.executor(), [inv] {});  // the last copy goes on another thread
    } else if (c == "report") {
      report = inv.args;
      inv.resolve(nullptr);
    } else if (c == "report2") {
      report2 = inv.args;
      inv.resolve(nullptr);
      // Every path of the script ends with report2, so closing here ends run_until_closed.
      app->close();
    } else {
      return false;
    }
    return true;
  });
  std::unique_ptr<webview::Application> built = builder.build(build_app_context(page_.table()));
  app = built.get();

  // Runs the shell on this thread until app->close() or until 90 s have passed. The handler always
  // runs here, as all_on_main checks.
  testing::run_until_closed(*app, std::chrono::seconds(90));

  // A null report means the page never reached its report. A report with a crash key means main
  // threw, and the key holds the error text.
  ASSERT_FALSE(report.is_null()) << "the page never reported";
  ASSERT_FALSE(report.contains("crash")) << report.dump(1);
  // Every failure below prints the whole report.
  SCOPED_TRACE(report.dump(1));
  EXPECT_TRUE(all_on_main);
  EXPECT_TRUE(state_handed);

  EXPECT_EQ(report["echo"],
            (json{{"ok", {{"a", 1}, {"s", "é \u2028 </script> \"q\""}, {"n", nullptr}, {"list", {1, "2"}}}}}));
  EXPECT_EQ(report["noArgs"], (json{{"ok", json::object()}}));
  EXPECT_EQ(report["answerKeys"], (json{"zeta", "alpha"}));
  EXPECT_EQ(report["fail"], (json{{"err", "nenhum pedido"}}));
  EXPECT_EQ(report["failObject"], (json{{"err", {{"code", 7}}}}));
  EXPECT_EQ(report["thrown"], (json{{"err", "a command that throws"}}));
  EXPECT_EQ(report["later"], (json{{"ok", "answered from a runtime thread"}}));
  EXPECT_EQ(report["unknown"], (json{{"err", "command no_such_command not found"}}));
  std::string not_granted = report["notGranted"].value("err", "");
  // A shell command outside the grant is refused with a message that begins "<command> not
  // allowed". This holds both for a shell plugin (window) and for one that is not the shell's at
  // all (fs).
  EXPECT_EQ(not_granted.find("plugin:window|title not allowed"), 0u);
  EXPECT_EQ(report["notShell"]["err"].get<std::string>().find("plugin:fs|read_file not allowed"), 0u);
  EXPECT_TRUE(report["notAnObject"].contains("err"));
  EXPECT_TRUE(report["argsNotAnObject"].contains("err"));
  // listen's arguments are checked before anything is registered: a missing handler key and an
  // event name that is not allowed each reject the call.
  EXPECT_NE(report["listenWithoutHandler"].value("err", "").find("missing required key handler"), std::string::npos);
  EXPECT_NE(report["listenBadName"].value("err", "").find("invalid args `event`"), std::string::npos);
  // Only the program's own commands reach the handler; shell commands and refusals never do.
  for (const std::string& name : dispatched) EXPECT_FALSE(name.starts_with("plugin:")) << name;

  // listen answers with an unsigned id, and the script passes it back to unlisten as eventId.
  ASSERT_TRUE(report["listen1"]["ok"].is_number_unsigned());
  ASSERT_TRUE(report["listen2"]["ok"].is_number_unsigned());
  json id1 = report["listen1"]["ok"], id2 = report["listen2"]["ok"], id3 = report["listen3"]["ok"];
  EXPECT_NE(id1, id2);
  json payload = {{"text", "é \u2028 </script> \"q\" ${x}"}, {"n", 1.5}, {"nested", {{"list", {1, nullptr, true}}}}};
  const json& events = report["events"];
  // Listener 1 was removed before the second ping, so it got only the first one, while listener 2
  // got both. Each message carries the event name, the listener's id and the payload unchanged,
  // including U+2028, </script> and ${x}.
  EXPECT_EQ(events["1"], (json::array({{{"event", "test://ping"}, {"id", id1}, {"payload", payload}}})));
  EXPECT_EQ(events["2"], (json::array({{{"event", "test://ping"}, {"id", id2}, {"payload", payload}},
                                       {{"event", "test://ping"}, {"id", id2}, {"payload", 2}}})));
  ASSERT_EQ(events["3"].size(), 1u);
  EXPECT_EQ(events["3"][0]["id"], id3);
  EXPECT_EQ(report["orderedKeys"], (json{"zeta", "alpha", "mid"}));
  EXPECT_EQ(report["unlisten"], (json{{"ok", nullptr}}));
  // The page read counted.length right after its await, so 2 means both listeners had run before
  // the call was answered.
  EXPECT_EQ(report["countedSeenWhenHandled"], 2) << "handled before every listener had run";
  // handled runs once for each emit_counted, the unheard event included.
  EXPECT_EQ(handled_counts, (std::map<std::string, int>{{"test://counted", 1}, {"test://unheard", 1}}));

  // A call whose answer is dropped on another thread is rejected, and nothing crashes.
  EXPECT_EQ(report["dropped"], (json{{"err", "command drop gave no answer"}}));
  // (The frame has no transport of the page's own to read the JSON text of the refusal.)
  EXPECT_EQ(report["frame"], (json{{"err", json("commands may be called only by the program's own page").dump()}}));
  // /data%2Etxt was decoded to /data.txt.
  EXPECT_EQ(report["fetched"], "data file");
  // A missing asset is answered with the index page, which contains the title "shell test".
  EXPECT_EQ(report["missing"], true);
  EXPECT_EQ(report["secure"], true);
  // WebCodecs' VideoDecoder is present in the page.
  EXPECT_EQ(report["videoDecoder"], "function");

  // The navigation to another origin is refused: the page's own document reports, and a
  // document of that origin never ran (it would report what its refused call got).
  ASSERT_FALSE(report2.is_null()) << "the page did not report after the navigation";
  EXPECT_EQ(report2.value("stayed", ""), "localhost");
  EXPECT_FALSE(report2.contains("refused")) << report2.dump();
  EXPECT_EQ(report2["seen"], json::array());
  // The two echo calls are main's echo and noArgs. argsNotAnObject, the frame's call and any call
  // from another origin must be refused before they reach the handler.
  EXPECT_EQ(std::count(dispatched.begin(), dispatched.end(), "echo"), 2) << "a refused call got through";
}

}  // namespace
}  // namespace varnolt
