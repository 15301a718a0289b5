// The page's event listeners: listen and unlisten arguments, event names, and the scripts that
// deliver an event to each listener.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/command_args.h"
#include "shell/listener_registry.h"

namespace varnolt::webview {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using Scripts = std::vector<std::string>;

// Arguments as the page's calls carry them: parsed from JSON text, so 1 is an unsigned number.
json page(const json& args) { return json::parse(args.dump()); }
// Listen arguments with a target of kind Any, passed through page so that numbers carry the types
// a parsed call would give them.
json listen_args(json event, json handler) {
  return page({{"event", event}, {"target", {{"kind", "Any"}}}, {"handler", handler}});
}

// The InvalidArgs text of a call, or "" when it succeeds.
template <class Fn>
std::string error_of(Fn&& call) {
  // Exceptions other than InvalidArgs pass through and fail the calling test.
  try {
    call();
  } catch (const InvalidArgs& e) {
    return e.what();
  }
  return "";
}

TEST(EventName, WhichTextsNameAnEvent) {
  struct Case {
    std::string name;
    bool valid;
  };
  // An event name may hold only ASCII letters, digits, -, _, : and /, and may not be empty. A
  // space, a dot, a tab, a NUL byte or a character such as é makes the name invalid.
  const Case cases[] = {
      {"a", true},
      {"test://ping", true},
      {"session://ended", true},
      {"Az09-_:/", true},
      {"", false},
      {"bad name!", false},
      {"with space", false},
      {"dot.ted", false},
      {"é", false},
      {"tab\t", false},
      {std::string("nul\0x", 5), false},
  };
  for (const Case& c : cases) EXPECT_EQ(valid_event_name(c.name), c.valid) << json(c.name).dump();
}

TEST(ListenerRegistry, ListenRejectsMissingAndMistypedArgumentsInOrder) {
  const std::string bad_name =
      "invalid args `event` for command `listen`: event names may hold only alphanumeric characters, `-`, `/`, `:` and "
      "`_`";
  const std::string bad_target = "invalid args `target` for command `listen`: expected an object with a text `kind`";
  const std::string handler_type = "invalid args `handler` for command `listen`: invalid type: ";
  struct Case {
    const char* what;
    json args;
    std::string error;
  };
  // Arguments are checked in the order event, target, handler, and only the first failure is
  // reported: a bad event name wins over a missing handler, and a missing target over a missing
  // handler. The handler must fit in an unsigned 32-bit number, so -1, 1.5, 2^32, text and null
  // are refused.
  const Case cases[] = {
      {"no event",
       {{"target", {{"kind", "Any"}}}, {"handler", 1}},
       "invalid args `event` for command `listen`: command listen missing required key event"},
      {"event not a text", listen_args(5, 1),
       "invalid args `event` for command `listen`: invalid type: number, expected a string"},
      {"event null", listen_args(nullptr, 1),
       "invalid args `event` for command `listen`: invalid type: null, expected a string"},
      {"empty event name", listen_args("", 1), bad_name},
      {"bad event name", listen_args("bad name!", 1), bad_name},
      {"bad name before missing handler", {{"event", "a b"}}, bad_name},
      {"no target", {{"event", "ping"}, {"handler", 1}}, bad_target},
      {"target a text", {{"event", "ping"}, {"target", "Any"}, {"handler", 1}}, bad_target},
      {"target without kind", {{"event", "ping"}, {"target", json::object()}, {"handler", 1}}, bad_target},
      {"kind not a text", {{"event", "ping"}, {"target", {{"kind", 1}}}, {"handler", 1}}, bad_target},
      {"target before handler", {{"event", "ping"}}, bad_target},
      {"no handler",
       {{"event", "ping"}, {"target", {{"kind", "Any"}}}},
       "invalid args `handler` for command `listen`: command listen missing required key handler"},
      {"handler negative", listen_args("ping", -1), handler_type + "number, expected u32"},
      {"handler fractional", listen_args("ping", 1.5), handler_type + "number, expected u32"},
      {"handler above u32", listen_args("ping", std::uint64_t{1} << 32), handler_type + "number, expected u32"},
      {"handler a text", listen_args("ping", "1"), handler_type + "string, expected u32"},
      {"handler null", listen_args("ping", nullptr), handler_type + "null, expected u32"},
  };
  ListenerRegistry registry;
  // One registry serves every case, so a listener left behind by any failed call would show in the
  // counts below.
  for (const Case& c : cases) EXPECT_EQ(error_of([&] { registry.listen(page(c.args)); }), c.error) << c.what;

  // The failed calls registered nothing and took no id.
  EXPECT_EQ(registry.listen(listen_args("ping", 0)), 1u);
  EXPECT_EQ(registry.listen(listen_args("ping", UINT32_MAX)), 2u);
  // Both listeners are on ping, so one script each is built for the payload 1.
  EXPECT_EQ(registry.scripts_for("ping", 1).size(), 2u);
}

TEST(ListenerRegistry, UnlistenRejectsMissingAndMistypedArguments) {
  struct Case {
    const char* what;
    json args;
    std::string error;
  };
  // The event is checked before eventId, and eventId must be an unsigned 32-bit number, with the
  // same type messages as a listen handler.
  const Case cases[] = {
      {"no event",
       {{"eventId", 1}},
       "invalid args `event` for command `unlisten`: command unlisten missing required key event"},
      {"event not a text",
       {{"event", 1}, {"eventId", 1}},
       "invalid args `event` for command `unlisten`: invalid type: number, expected a string"},
      {"no id",
       {{"event", "ping"}},
       "invalid args `eventId` for command `unlisten`: command unlisten missing required key eventId"},
      {"id a text",
       {{"event", "ping"}, {"eventId", "1"}},
       "invalid args `eventId` for command `unlisten`: invalid type: string, expected u32"},
      {"id negative",
       {{"event", "ping"}, {"eventId", -1}},
       "invalid args `eventId` for command `unlisten`: invalid type: number, expected u32"},
  };
  ListenerRegistry registry;
  // This listener, id 1, must survive every failed unlisten below.
  registry.listen(listen_args("ping", 1));
  for (const Case& c : cases) EXPECT_EQ(error_of([&] { registry.unlisten(page(c.args)); }), c.error) << c.what;
  EXPECT_EQ(registry.scripts_for("ping", 1).size(), 1u) << "a failed unlisten removed a listener";
}

class Listeners : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ids count across all events: the two ping listeners take 1 and 2 and the other event's
    // listener takes 3, while handler 7 listens to both events.
    ASSERT_EQ(registry_.listen(listen_args("test://ping", 7)), 1u);
    ASSERT_EQ(registry_.listen(listen_args("test://ping", 8)), 2u);
    ASSERT_EQ(registry_.listen(listen_args("test://other", 7)), 3u);
  }
  ListenerRegistry registry_;
};

TEST_F(Listeners, OneScriptPerListenerOfTheEventInOrder) {
  ordered_json payload;
  payload["zeta"] = 1;
  payload["alpha"] = {nullptr, true};
  // Scripts come in listen order, one per listener. Each calls window.__varnoltEvent with the
  // listener's handler and an object of event name, id and payload; ordered_json keeps zeta ahead
  // of alpha in the payload text.
  EXPECT_EQ(registry_.scripts_for("test://ping", payload),
            (Scripts{
                R"(window.__varnoltEvent(7, {"event":"test://ping","id":1,"payload":{"zeta":1,"alpha":[null,true]}});)",
                R"(window.__varnoltEvent(8, {"event":"test://ping","id":2,"payload":{"zeta":1,"alpha":[null,true]}});)",
            }));
  EXPECT_EQ(registry_.scripts_for("test://other", nullptr),
            (Scripts{R"(window.__varnoltEvent(7, {"event":"test://other","id":3,"payload":null});)"}));
  // An event nobody listens to yields an empty list, not an error.
  EXPECT_EQ(registry_.scripts_for("test://none", nullptr), Scripts{});
  EXPECT_EQ(registry_.scripts_for("test://pin", nullptr), Scripts{}) << "events match by their whole name";
}

TEST_F(Listeners, PayloadTextIsJsonWithBytesThatAreNotUtf8Replaced) {
  // Quotes, backslashes and script-closing text stay inside the JSON string; a stray byte
  // becomes U+FFFD instead of failing the delivery; other text passes unescaped.
  EXPECT_EQ(registry_.scripts_for("test://other", "\"q\" \\ </script> \xff é \u2028 ${x}"),
            (Scripts{"window.__varnoltEvent(7, {\"event\":\"test://other\",\"id\":3,\"payload\":"
                     "\"\\\"q\\\" \\\\ </script> \xef\xbf\xbd é \u2028 ${x}\"});"}));
}

TEST_F(Listeners, UnlistenRemovesOnlyTheListenerOfThatEventAndId) {
  registry_.unlisten(page({{"event", "test://other"}, {"eventId", 1}}));  // id 1 listens to another event
  registry_.unlisten(page({{"event", "test://ping"}, {"eventId", 99}}));  // no such id: no error
  // Neither call removed anything, because an unlisten must match both the event and the id.
  EXPECT_EQ(registry_.scripts_for("test://ping", 0).size(), 2u);

  registry_.unlisten(page({{"event", "test://ping"}, {"eventId", 1}}));
  // Only id 2, handler 8, is left on ping, and the other event's listener is untouched.
  EXPECT_EQ(registry_.scripts_for("test://ping", 0),
            (Scripts{R"(window.__varnoltEvent(8, {"event":"test://ping","id":2,"payload":0});)"}));
  EXPECT_EQ(registry_.scripts_for("test://other", 0).size(), 1u);
}

TEST_F(Listeners, ClearDropsEveryListenerAndIdsKeepCounting) {
  // clear removes the listeners of every event at once but keeps the id counter.
  registry_.clear();
  EXPECT_EQ(registry_.scripts_for("test://ping", 0), Scripts{});
  EXPECT_EQ(registry_.scripts_for("test://other", 0), Scripts{});
  // The next document reuses handler numbers; its listeners get new ids.
  EXPECT_EQ(registry_.listen(listen_args("test://ping", 7)), 4u);
  EXPECT_EQ(registry_.scripts_for("test://ping", 0),
            (Scripts{R"(window.__varnoltEvent(7, {"event":"test://ping","id":4,"payload":0});)"}));
}

}  // namespace
}  // namespace varnolt::webview
