// The agent's handlers of relay texts, with a recording page and a queue in place of the socket.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/access_password.h"
#include "core/password_throttle.h"
#include "session/agent/agent_message_handlers.h"
#include "session/commands/session_commands.h"
#include "session/relay/relay_protocol.h"
#include "session/relay/relay_text.h"
#include "support/command_call.h"
#include "support/fakes/recording_app_handle.h"
#include "support/long_texts.h"
#include "support/scoped_user_dirs.h"

namespace varnolt {
namespace {

using nlohmann::json;
using testing::repeat;

// Each test gets a temporary user folder, a recording app handle, a fresh AppState and an outgoing
// queue whose receiving end stands in for the relay socket. context must stay declared after app,
// state and queue, because it is built from them and members are initialized in declaration order.
class AgentHandlers : public ::testing::Test {
 protected:
  // Stops the recording app handle so nothing it runs outlives the fixture.
  void TearDown() override { app->stop(); }

  // The message is turned into text first, so the handler parses it as it would a relay text.
  void handle(const json& message) { handle_agent_text(message.dump(), context); }

  // The texts the handlers queued for the relay since the last call.
  std::vector<std::string> sent() {
    // try_pop drains the queue, so each call returns only what was queued since the previous call.
    std::vector<std::string> out;
    while (auto m = relay.try_pop()) out.push_back(m->data);
    return out;
  }
  // Tests count the events of one name before and after a message to check that exactly one was
  // added.
  std::vector<testing::RecordedEvent> events_named(const std::string& name) const {
    std::vector<testing::RecordedEvent> out;
    for (const auto& e : app->events())
      if (e.name == name) out.push_back(e);
    return out;
  }

  testing::ScopedUserDirs dirs;
  std::shared_ptr<testing::RecordingAppHandle> app = std::make_shared<testing::RecordingAppHandle>();
  // The frozen throttle clock is installed before context takes the state's cells through
  // AgentCells::of.
  std::shared_ptr<AppState> state = [] {
    auto s = std::make_shared<AppState>();
    // The delays after wrong passwords run on a clock that stands still.
    s->password_throttle = std::make_shared<PasswordThrottle>([] { return std::chrono::steady_clock::time_point{}; });
    return s;
  }();
  std::pair<OutgoingSender, OutgoingReceiver> queue = make_outgoing_queue();
  OutgoingReceiver& relay = queue.second;
  std::vector<json> injected;
  // The injection callback keeps a message only when its admitted check returns true, so injected
  // lists just the input that was let through.
  AgentHandlerContext context{app, AgentCells::of(*state), queue.first,
                              [this](const json& m, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, Point,
                                     const std::function<bool()>& admitted) {
                                if (admitted()) injected.push_back(m);
                              }};
};

// One member of one message that the page is shown: how to send a text in it, and where the
// page finds it.
struct ShownMember {
  const char* name;
  std::size_t limit;
  std::function<void(AppState&)> before;
  std::function<json(const std::string&)> message;
  const char* event;
  const char* key;
};

const ShownMember kAgentMembers[] = {
    {"welcome device_id", kMaxRelayTextChars, nullptr,
     [](const std::string& t) {
       return json{{"type", "welcome"}, {"device_id", t}};
     },
     "agent://welcome", "deviceId"},
    {"welcome varnolt_id", kMaxRelayTextChars, nullptr,
     [](const std::string& t) {
       return json{{"type", "welcome"}, {"varnolt_id", t}};
     },
     "agent://welcome", "varnoltId"},
    {"welcome hostname", kMaxRelayTextChars, nullptr,
     [](const std::string& t) {
       return json{{"type", "welcome"}, {"hostname", t}};
     },
     "agent://welcome", "hostname"},
    {"session_ended reason of the live share", kMaxRelayTextChars,
     [](AppState& s) {
       s.shared_session->set("s-1");
       s.sharing->set(true);
     },
     [](const std::string& t) {
       return json{{"type", "session_ended"}, {"session_id", "s-1"}, {"reason", t}};
     },
     "agent://ended", "reason"},
    {"session_ended reason without a session id", kMaxRelayTextChars,
     [](AppState& s) {
       s.shared_session->set("s-1");
       s.sharing->set(true);
     },
     [](const std::string& t) {
       return json{{"type", "session_ended"}, {"reason", t}};
     },
     "agent://ended", "reason"},
    {"session_ended reason of a withdrawn request", kMaxRelayTextChars,
     [](AppState& s) {
       // A waiting request "p-1" ended by its own id, so the end concerns a withdrawn request
       // rather than a share.
       s.pending_request->set(PendingRequest{"p-1", false, "Ana"});
     },
     [](const std::string& t) {
       return json{{"type", "session_ended"}, {"session_id", "p-1"}, {"reason", t}};
     },
     "agent://ended", "reason"},
    {"session_request technician, asked", kMaxTechnicianChars, nullptr,
     [](const std::string& t) {
       return json{{"type", "session_request"}, {"session_id", "s-2"}, {"technician", t}};
     },
     "agent://request", "technician"},
    {"session_request technician, by password", kMaxTechnicianChars,
     [](AppState&) { ASSERT_TRUE(store_access_password("1234").ok()); },
     [](const std::string& t) {
       return json{{"type", "session_request"}, {"session_id", "s-3"}, {"technician", t}, {"password", "1234"}};
     },
     "agent://sharing", "technician"},
};

// For every member and every case from long_text_cases(limit), exactly one event of the member's
// name must be added, and its payload at the key must equal the case's shown form.
TEST_F(AgentHandlers, EveryRelayTextReachesThePageWithoutControlsAndCutAfterItsLimit) {
  for (const auto& member : kAgentMembers) {
    if (member.before) member.before(*state);
    for (const auto& c : testing::long_text_cases(member.limit)) {
      SCOPED_TRACE(std::string(member.name) + ": " + c.name);
      const std::size_t before = events_named(member.event).size();
      handle(member.message(c.sent));
      const auto events = events_named(member.event);
      ASSERT_EQ(events.size(), before + 1);
      EXPECT_EQ(events.back().payload[member.key], c.shown);
      if (member.before) member.before(*state);  // the next end finds the share or the request again
    }
  }
}

// An id that no frame packet can carry: the requester hears "no" at once, the user sees
// nothing, no cell changes, a request that waits stays.
struct IdCase {
  // can_share says whether the id fits; the byte limit is what counts, not characters.
  const char* name;
  std::string id;
  bool can_share;
};

// Ids of 1 to 255 bytes fit. Bytes are what count: 253 'i' plus "ç" (2 bytes) makes 255 and fits,
// while 128 "ç" are only 128 characters but 256 bytes and do not. The empty id does not fit
// either.
const IdCase kIds[] = {
    {"empty", "", false},
    {"one byte", "s", true},
    {"255 bytes", repeat("i", 255), true},
    {"255 bytes ending in a two-byte character", repeat("i", 253) + "ç", true},
    {"256 bytes", repeat("i", 256), false},
    {"256 bytes of two-byte characters", repeat("ç", 128), false},
    {"300 bytes", repeat("i", 300), false},
};

// When asked for consent, a fitting id replaces the waiting request, and "waiting" is refused. An
// id that does not fit is refused under its own id, shows no event and leaves "waiting" in place.
TEST_F(AgentHandlers, ARequestByConsentUnderAnIdNoFrameCanCarryIsRefusedUnseen) {
  for (const auto& c : kIds) {
    SCOPED_TRACE(c.name);
    state->pending_request->set(PendingRequest{"waiting", false, "Bia"});
    const std::size_t asked = events_named("agent://request").size();
    handle({{"type", "session_request"}, {"session_id", c.id}, {"technician", "Ana"}});
    if (c.can_share) {
      EXPECT_EQ(events_named("agent://request").size(), asked + 1);
      EXPECT_EQ(state->pending_request->get(), (PendingRequest{c.id, false, "Ana"}));
      EXPECT_EQ(sent(), std::vector<std::string>{auth_response_message(false, "waiting")})
          << "the request it replaced is refused";
      continue;
    }
    EXPECT_EQ(sent(), std::vector<std::string>{auth_response_message(false, c.id)});
    EXPECT_EQ(events_named("agent://request").size(), asked);
    EXPECT_EQ(state->pending_request->get(), (PendingRequest{"waiting", false, "Bia"}));
    // The dialog never showed it: no answer of the user's can share it.
    const auto answer = testing::call_command(respond_request, {{"accepted", true}, {"sessionId", c.id}}, app, state);
    EXPECT_FALSE(answer.resolved);
    EXPECT_FALSE(state->sharing->get());
    EXPECT_EQ(state->shared_session->get(), std::nullopt);
    EXPECT_TRUE(sent().empty());
  }
}

TEST_F(AgentHandlers, ARequestByPasswordUnderAnIdNoFrameCanCarryIsRefusedUnchecked) {
  ASSERT_TRUE(store_access_password("1234").ok());
  for (const auto& c : kIds) {
    SCOPED_TRACE(c.name);
    state->pending_request->set(PendingRequest{"waiting", false, "Bia"});
    const std::size_t events = app->events().size();
    handle({{"type", "session_request"}, {"session_id", c.id}, {"technician", "Ana"}, {"password", "1234"}});
    EXPECT_EQ(sent(), std::vector<std::string>{auth_response_message(c.can_share, c.id)});
    EXPECT_EQ(state->pending_request->get(), (PendingRequest{"waiting", false, "Bia"}));
    EXPECT_EQ(state->sharing->get(), c.can_share);
    EXPECT_EQ(state->shared_session->get(), c.can_share ? std::optional<std::string>(c.id) : std::nullopt);
    if (c.can_share) {
      ASSERT_EQ(app->events().size(), events + 1);
      EXPECT_EQ(app->events().back().name, "agent://sharing");
      // Ending the share before the next case lets that case's sharing and session checks start
      // from no share.
      handle({{"type", "session_ended"}});
      continue;
    }
    EXPECT_EQ(app->events().size(), events) << "nothing is shown, not even a status";
  }
  // No wrong password was counted: the right one is still let in at once.
  handle({{"type", "session_request"}, {"session_id", "s-ok"}, {"password", "1234"}});
  EXPECT_EQ(sent(), std::vector<std::string>{auth_response_message(true, "s-ok")});
}

// A wrong password followed at once by the right one: with the clock frozen, the second request
// comes inside the delay and is refused without checking. Two statuses are shown in that order and
// both requests are answered no.
TEST_F(AgentHandlers, APasswordRefusedInsideTheDelaySaysWhatHappened) {
  ASSERT_TRUE(store_access_password("1234").ok());
  handle({{"type", "session_request"}, {"session_id", "w-1"}, {"password", "9999"}});
  handle({{"type", "session_request"}, {"session_id", "r-1"}, {"password", "1234"}});
  std::vector<json> statuses;
  for (const auto& e : events_named("agent://status")) statuses.push_back(e.payload);
  EXPECT_EQ(statuses,
            (std::vector<json>{"Alguém tentou conectar com senha inválida.",
                               "Uma conexão com senha foi recusada sem verificar, por causa de senhas inválidas há "
                               "pouco."}));
  EXPECT_EQ(sent(),
            (std::vector<std::string>{auth_response_message(false, "w-1"), auth_response_message(false, "r-1")}));
}

}  // namespace
}  // namespace varnolt
