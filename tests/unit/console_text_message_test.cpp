// The console's handler of relay texts, with a recording page in place of the window.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "session/console/console_text_message.h"
#include "session/relay/relay_text.h"
#include "support/fakes/recording_app_handle.h"
#include "support/long_texts.h"

namespace varnolt {
namespace {

using nlohmann::json;

// Each test feeds single relay texts, serialised as the relay sends them, through
// handle_console_text. The session cell, the recording app's events and the returned outcome are
// then checked.
class ConsoleTexts : public ::testing::Test {
 protected:
  // Stops the recording app after each test.
  void TearDown() override { app->stop(); }

  // live=false means a session still waiting for "session_ready"; live=true means one already
  // running.
  ConsoleTextOutcome handle(const json& message, bool live = false) {
    return handle_console_text(message.dump(), active_session, events, backlog, live);
  }

  std::shared_ptr<testing::RecordingAppHandle> app = std::make_shared<testing::RecordingAppHandle>();
  Cell<std::optional<std::string>> active_session;
  ConsoleEvents events{app, nullptr};
  std::shared_ptr<FrameBacklog> backlog = std::make_shared<FrameBacklog>();
};

// One member of one message that the page is shown: how to send a text in it, and where the
// page finds it (a key of the payload, or the payload itself).
struct ShownMember {
  const char* name;
  std::function<json(const std::string&)> message;
  const char* event;
  const char* key;
};

// Lists every text-bearing member the console shows. A null key means the emitted payload is the
// text itself.
const ShownMember kConsoleMembers[] = {
    {"session_ready session_id",
     [](const std::string& t) {
       return json{{"type", "session_ready"}, {"session_id", t}};
     },
     "console://ready", "sessionId"},
    {"session_ready hostname",
     [](const std::string& t) {
       return json{{"type", "session_ready"}, {"hostname", t}};
     },
     "console://ready", "hostname"},
    {"session_ready varnolt_id",
     [](const std::string& t) {
       return json{{"type", "session_ready"}, {"varnolt_id", t}};
     },
     "console://ready", "varnoltId"},
    {"session_ended reason",
     [](const std::string& t) {
       return json{{"type", "session_ended"}, {"reason", t}};
     },
     "session://ended", nullptr},
    {"session_denied reason",
     [](const std::string& t) {
       return json{{"type", "session_denied"}, {"reason", t}};
     },
     "console://error", nullptr},
    {"session_denied message",
     [](const std::string& t) {
       // reason is a number here, so the shown text must come from message.
       return json{{"type", "session_denied"}, {"reason", 7}, {"message", t}};
     },
     "console://error", nullptr},
    {"error reason",
     [](const std::string& t) {
       return json{{"type", "error"}, {"reason", t}};
     },
     "console://error", nullptr},
    {"error message",
     [](const std::string& t) {
       return json{{"type", "error"}, {"message", t}};
     },
     "console://error", nullptr},
};

TEST_F(ConsoleTexts, EveryRelayTextReachesThePageWithoutControlsAndCutAfter200Characters) {
  for (const auto& member : kConsoleMembers) {
    // long_text_cases gives pairs of sent and expected shown text around the relay text limit.
    // Each handled message must add exactly one event, whose member equals the shown text.
    for (const auto& c : testing::long_text_cases(kMaxRelayTextChars)) {
      SCOPED_TRACE(std::string(member.name) + ": " + c.name);
      const std::size_t before = app->events().size();
      handle(member.message(c.sent));
      const auto events = app->events();
      ASSERT_EQ(events.size(), before + 1);
      EXPECT_EQ(events.back().name, member.event);
      EXPECT_EQ(member.key ? events.back().payload[member.key] : events.back().payload, c.shown);
    }
  }
}

TEST_F(ConsoleTexts, TheSessionIdIsKeptWholeForTheRelayWhileThePageIsShownItCut) {
  // 300 characters: the cell keeps all 300, while the page gets the first 200 followed by "…".
  const std::string id(300, 's');
  handle({{"type", "session_ready"}, {"session_id", id}});
  EXPECT_EQ(active_session.get(), id) << "input and end name the session as the relay did";
  EXPECT_EQ(app->events().back().payload["sessionId"], std::string(200, 's') + "…");
}

TEST_F(ConsoleTexts, ReadyMembersThatAreNotTextsKeepOnlyWhatThePageShows) {
  // Non-text members: the number session_id reaches the page unchanged as 17, while the huge array
  // and the object both become null. The session cell stays empty because no text id arrived.
  handle({{"type", "session_ready"},
          {"session_id", 17},
          {"hostname", json::array({std::string(1 << 20, 'h')})},
          {"varnolt_id", {{"digits", "847291635"}}}});
  EXPECT_EQ(app->events().back().payload, (json{{"hostname", nullptr}, {"sessionId", 17}, {"varnoltId", nullptr}}));
  EXPECT_EQ(active_session.get(), std::nullopt);
}

// A refusal or a relay error ends a session that waits for "session_ready"; in a live session it
// is shown and the session goes on. The relay's session end ends it either way.
TEST_F(ConsoleTexts, RefusalAndErrorEndOnlyASessionThatWaits) {
  using Outcome = ConsoleTextOutcome;
  struct Case {
    json message;
    bool live;
    Outcome outcome;
    const char* event;
  };
  // Refusal and error end only a waiting session; session_ended ends it either way; session_ready
  // gives Ready in both states. Each case also emits exactly one event, named in the last column.
  const Case cases[] = {
      {{{"type", "session_denied"}, {"reason", "recusado"}}, false, Outcome::SessionOver, "console://error"},
      {{{"type", "error"}, {"message", "sem agente"}}, false, Outcome::SessionOver, "console://error"},
      {{{"type", "session_denied"}, {"reason", "recusado"}}, true, Outcome::GoesOn, "console://error"},
      {{{"type", "error"}, {"message", "sem agente"}}, true, Outcome::GoesOn, "console://error"},
      {{{"type", "session_ended"}}, false, Outcome::SessionOver, "session://ended"},
      {{{"type", "session_ended"}}, true, Outcome::SessionOver, "session://ended"},
      {{{"type", "session_ready"}, {"session_id", "s"}}, false, Outcome::Ready, "console://ready"},
      {{{"type", "session_ready"}, {"session_id", "s"}}, true, Outcome::Ready, "console://ready"},
      {{{"type", "keepalive"}}, true, Outcome::GoesOn, "console://keepalive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.dump() + (c.live ? " live" : " waiting"));
    const std::size_t before = app->events().size();
    EXPECT_EQ(handle(c.message, c.live), c.outcome);
    const auto events = app->events();
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back().name, c.event);
  }
}

}  // namespace
}  // namespace varnolt
