/*
 * Runs respond_request, end_session and send_input through call_command against a
 * RecordingAppHandle and a fresh AppState. It then checks three things: what each command leaves
 * in the state's cells, which page events the app handle recorded, and which text messages reached
 * the agent and console outgoing queues. Each test builds its queues with install_queue, which
 * puts the sender in a cell and keeps the receiver, and reads them back with drain.
 * respond_request answers only the pending request whose id it is given, end_session ends the
 * share, the viewing or both according to its role, and send_input turns one input event into a
 * console message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "session/commands/session_commands.h"
#include "support/command_call.h"
#include "support/fakes/recording_app_handle.h"

namespace varnolt {
namespace {

using nlohmann::json;
using testing::RecordedEvent;
using testing::RecordingAppHandle;

using Answer = testing::CommandAnswer;

// Exact rejection text respond_request returns when no waiting request matches the sessionId it
// was given; the tests compare it verbatim, so it must match the command's own text.
constexpr const char* kNoLongerWaits = "Este pedido de acesso não está mais aguardando resposta.";

// gtest builds a new fixture object per test, so every test starts with its own app handle and an
// AppState whose cells hold their defaults.
class SessionCommands : public ::testing::Test {
 protected:
  using Body = boost::asio::awaitable<void> (*)(Invocation);

  // Stops the app handle shared with call_command after every test, whether or not its assertions
  // passed.
  void TearDown() override { app->stop(); }

  Answer call(Body body, json args = json::object()) {
    // Runs one command body against this fixture's app and state and returns whether it resolved,
    // together with its value; the default empty object is how end_session is called with no role.
    return testing::call_command(body, std::move(args), app, state);
  }

  // Installs a queue in the cell and returns its receiver.
  OutgoingReceiver install_queue(SharedCell<std::optional<OutgoingSender>>& cell) {
    // The receiver returned here is the test's only way to read the queue. Tests that drop it at
    // once (the { auto gone = ... } blocks) leave a sender in the cell whose sends fail.
    auto [tx, rx] = make_outgoing_queue();
    cell->set(std::move(tx));
    return std::move(rx);
  }

  // Pops only what is already queued and never waits, so a second drain with nothing new returns
  // an empty vector. Every queued message must be text.
  static std::vector<std::string> drain(OutgoingReceiver& rx) {
    std::vector<std::string> out;
    while (auto m = rx.try_pop()) {
      EXPECT_EQ(m->kind, OutgoingMessage::Kind::Text);
      out.push_back(m->data);
    }
    return out;
  }

  std::shared_ptr<RecordingAppHandle> app = std::make_shared<RecordingAppHandle>();
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
};

TEST_F(SessionCommands, RespondRequestAcceptsIntoTheSharingCells) {
  auto agent = install_queue(state->agent_sender);
  state->pending_request->set(PendingRequest{"abc", true, "Ana"});

  Answer a = call(respond_request, {{"accepted", true}, {"sessionId", "abc"}});
  EXPECT_TRUE(a.resolved);
  EXPECT_EQ(a.value, nullptr);
  EXPECT_EQ(state->shared_session->get(), "abc");
  EXPECT_TRUE(state->shared_view_only->get()) << "the request's flag goes into the cell";
  EXPECT_TRUE(state->sharing->get());
  EXPECT_EQ(state->pending_request->get(), std::nullopt);
  ASSERT_EQ(app->events().size(), 1u);
  EXPECT_EQ(app->events()[0].name, "agent://sharing");
  // nlohmann::json objects keep their keys sorted, so payloads and messages are compared as exact
  // strings with keys in alphabetical order.
  EXPECT_EQ(app->events()[0].payload.dump(), R"({"sessionId":"abc","technician":"Ana","viewOnly":true})");
  EXPECT_EQ(drain(agent), std::vector<std::string>{R"({"accepted":true,"session_id":"abc","type":"auth_response"})"});

  // The first answer cleared pending_request, so repeating it with the same id is rejected with
  // kNoLongerWaits and emits and queues nothing more.
  Answer again = call(respond_request, {{"accepted", true}, {"sessionId", "abc"}});
  EXPECT_FALSE(again.resolved);
  EXPECT_EQ(again.value, kNoLongerWaits);
  EXPECT_EQ(app->events().size(), 1u);
  EXPECT_TRUE(drain(agent).empty());
}

TEST_F(SessionCommands, RespondRequestRefusalLeavesTheSessionCells) {
  auto agent = install_queue(state->agent_sender);
  state->shared_session->set("other");
  state->sharing->set(true);
  state->pending_request->set(PendingRequest{"r1", false, ""});

  // Refusing r1 queues an auth_response with accepted false and clears pending_request. It leaves
  // shared_session, sharing and shared_view_only as they were before the call.
  EXPECT_TRUE(call(respond_request, {{"accepted", false}, {"sessionId", "r1"}}).resolved);
  EXPECT_TRUE(app->events().empty()) << "a refusal ends no session: the live share's page state stays";
  EXPECT_EQ(drain(agent), std::vector<std::string>{R"({"accepted":false,"session_id":"r1","type":"auth_response"})"});
  EXPECT_EQ(state->shared_session->get(), "other");
  EXPECT_TRUE(state->sharing->get());
  EXPECT_FALSE(state->shared_view_only->get());
  EXPECT_EQ(state->pending_request->get(), std::nullopt);
}

TEST_F(SessionCommands, RespondRequestWithoutAgentQueueOrPendingRequest) {
  // With nothing waiting the command rejects, and no cell is switched on and no event is emitted.
  Answer none = call(respond_request, {{"accepted", true}, {"sessionId", "s9"}});
  EXPECT_FALSE(none.resolved);
  EXPECT_EQ(none.value, kNoLongerWaits);
  EXPECT_TRUE(app->events().empty());
  EXPECT_FALSE(state->sharing->get());

  // No agent connection: the cells are set and the event goes out all the same.
  state->pending_request->set(PendingRequest{"s9", false, ""});
  // agent_sender was never set, yet the accept resolves: a missing agent connection is not an
  // error to the caller.
  EXPECT_TRUE(call(respond_request, {{"accepted", true}, {"sessionId", "s9"}}).resolved);
  EXPECT_EQ(state->shared_session->get(), "s9");
  EXPECT_TRUE(state->sharing->get());
  EXPECT_EQ(state->pending_request->get(), std::nullopt);
  EXPECT_EQ(app->names(), std::vector<std::string>{"agent://sharing"});

  // A queue whose writer has gone: the answer is still null.
  { auto gone = install_queue(state->agent_sender); }
  state->pending_request->set(PendingRequest{"s10", false, ""});
  // The refusal resolves even though its auth_response has no reader.
  EXPECT_TRUE(call(respond_request, {{"accepted", false}, {"sessionId", "s10"}}).resolved);

  // A non-boolean accepted is rejected with a text that names the field; only the field name is
  // checked, not the whole wording.
  Answer bad = call(respond_request, {{"accepted", "yes"}, {"sessionId", "s10"}});
  EXPECT_FALSE(bad.resolved);
  EXPECT_NE(bad.value.get<std::string>().find("accepted"), std::string::npos);
}

TEST_F(SessionCommands, RespondRequestAnswersOnlyTheRequestItNames) {
  const struct {
    const char* name;
    bool accepted;
  } cases[] = {{"allow", true}, {"deny", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto agent = install_queue(state->agent_sender);
    state->pending_request->set(PendingRequest{"newer", false, ""});

    // An id that differs from the waiting one ("older" against "newer") is rejected the same way
    // for allow and deny, and the newer request keeps waiting untouched.
    Answer stale = call(respond_request, {{"accepted", c.accepted}, {"sessionId", "older"}});
    EXPECT_FALSE(stale.resolved);
    EXPECT_EQ(stale.value, kNoLongerWaits);
    EXPECT_FALSE(state->sharing->get());
    EXPECT_EQ(state->shared_session->get(), std::nullopt);
    EXPECT_TRUE(drain(agent).empty()) << "nothing goes out for a request that no longer waits";
    EXPECT_TRUE(app->events().empty());
    EXPECT_EQ(state->pending_request->get(), (PendingRequest{"newer", false, ""})) << "the newer request still waits";
    // Clears the waiting request so the argument checks after the loop run with nothing pending.
    state->pending_request->set(std::nullopt);
  }

  // A missing, null or numeric sessionId is rejected with a text naming sessionId, even though
  // accepted is valid.
  for (const json& args : {json{{"accepted", true}}, json{{"accepted", true}, {"sessionId", nullptr}},
                           json{{"accepted", true}, {"sessionId", 7}}}) {
    Answer bad = call(respond_request, args);
    EXPECT_FALSE(bad.resolved) << args.dump();
    EXPECT_NE(bad.value.get<std::string>().find("sessionId"), std::string::npos) << args.dump();
  }
}

// The console's "end" is queued only after the abort: a console task that sees the abort never
// sends "connect", and one that sent it already has its queue in place for the "end". Each role's
// "end" names its own session.
TEST_F(SessionCommands, EndSessionQueuesEndOnTheAgentBeforeAndOnTheConsoleAfterTheAbort) {
  auto agent = install_queue(state->agent_sender);
  auto console = install_queue(state->console_sender);
  state->shared_session->set("abc");
  state->console_session->set("xyz");
  state->sharing->set(true);
  state->shared_view_only->set(true);
  state->pending_request->set(PendingRequest{"waiting", false, ""});
  std::vector<std::string> agent_at_abort, console_at_abort;
  bool aborted = false;
  // The abort handler captures both queues at the moment of the abort. By then sharing must
  // already be off and the agent's "end" already queued, while the console's "end" must not yet be
  // there.
  state->console_abort->set(AbortHandle([&] {
    aborted = true;
    EXPECT_FALSE(state->sharing->get());
    agent_at_abort = drain(agent);
    console_at_abort = drain(console);
  }));

  EXPECT_TRUE(call(end_session).resolved);
  EXPECT_TRUE(aborted);
  EXPECT_EQ(agent_at_abort, std::vector<std::string>{R"({"session_id":"abc","type":"end"})"});
  EXPECT_TRUE(console_at_abort.empty());
  EXPECT_EQ(drain(console), std::vector<std::string>{R"({"session_id":"xyz","type":"end"})"});
  EXPECT_TRUE(drain(agent).empty());
  EXPECT_EQ(state->console_abort->get(), std::nullopt);
  EXPECT_EQ(state->shared_session->get(), std::nullopt);
  EXPECT_EQ(state->console_session->get(), std::nullopt);
  EXPECT_FALSE(state->sharing->get());
  EXPECT_FALSE(state->shared_view_only->get());
  EXPECT_EQ(state->pending_request->get(), (PendingRequest{"waiting", false, ""})) << "left for respond_request";
  EXPECT_EQ(app->events(), (std::vector<RecordedEvent>{{"agent://ended", {{"reason", nullptr}, {"sessionId", "abc"}}},
                                                       {"session://ended", nullptr}}));

  EXPECT_FALSE(state->console_sender->get().has_value()) << "the console's connection closes behind its \"end\"";

  // A second call: nothing for the console, whose connection is gone, nor for the agent, where no
  // share is live and an "end" could only name the waiting request.
  EXPECT_TRUE(call(end_session).resolved);
  EXPECT_TRUE(drain(console).empty());
  EXPECT_TRUE(drain(agent).empty());
  EXPECT_EQ(app->names(), (std::vector<std::string>{"agent://ended", "session://ended", "session://ended"}));
}

// The share bar's stop and the viewer's stop each end their own role only.
TEST_F(SessionCommands, EndSessionEndsTheRoleItNames) {
  struct Case {
    const char* name;
    json args;
    bool share_ends, viewing_ends;
  };
  // role "agent" ends only the share and role "console" ends only the viewing; an absent or null
  // role ends both.
  const Case cases[] = {
      {"agent", {{"role", "agent"}}, true, false},
      {"console", {{"role", "console"}}, false, true},
      {"both", json::object(), true, true},
      {"both, null role", {{"role", nullptr}}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto agent = install_queue(state->agent_sender);
    auto console = install_queue(state->console_sender);
    state->shared_session->set("share");
    state->sharing->set(true);
    state->console_session->set("view");
    bool aborted = false;
    state->console_abort->set(AbortHandle([&] { aborted = true; }));
    // Events pile up on the same app handle across iterations, so only those recorded after this
    // count belong to the current case.
    const std::size_t events_before = app->names().size();

    EXPECT_TRUE(call(end_session, c.args).resolved);
    EXPECT_EQ(state->sharing->get(), !c.share_ends);
    EXPECT_EQ(state->shared_session->get(), c.share_ends ? std::nullopt : std::optional<std::string>("share"));
    EXPECT_EQ(drain(agent), c.share_ends ? std::vector<std::string>{R"({"session_id":"share","type":"end"})"}
                                         : std::vector<std::string>{});
    EXPECT_EQ(aborted, c.viewing_ends);
    EXPECT_EQ(state->console_session->get(), c.viewing_ends ? std::nullopt : std::optional<std::string>("view"));
    EXPECT_EQ(drain(console), c.viewing_ends ? std::vector<std::string>{R"({"session_id":"view","type":"end"})"}
                                             : std::vector<std::string>{});
    std::vector<std::string> names;
    if (c.share_ends) names.push_back("agent://ended");
    if (c.viewing_ends) names.push_back("session://ended");
    const std::vector<std::string> all = app->names();
    EXPECT_EQ(std::vector<std::string>(all.begin() + events_before, all.end()), names);
    // Clears any abort handle left by a case in which the viewing did not end, so the role checks
    // below start without one.
    state->console_abort->set(std::nullopt);
  }

  // Roles are matched case-sensitively ("Agent" fails) and must be strings. The rejection text
  // names the role field.
  for (const json& bad : {json{{"role", "Agent"}}, json{{"role", 1}}}) {
    Answer a = call(end_session, bad);
    EXPECT_FALSE(a.resolved) << bad.dump();
    EXPECT_NE(a.value.get<std::string>().find("role"), std::string::npos) << bad.dump();
  }
}

// There is no agent queue and the console queue has no reader, yet end_session still resolves,
// clears the share cells and emits both events with the share id "x".
TEST_F(SessionCommands, EndSessionWithNoQueuesOnlyClearsTheCells) {
  state->sharing->set(true);
  state->shared_session->set("x");
  { auto gone = install_queue(state->console_sender); }  // writer gone: the send just fails
  EXPECT_TRUE(call(end_session).resolved);
  EXPECT_FALSE(state->sharing->get());
  EXPECT_EQ(state->shared_session->get(), std::nullopt);
  EXPECT_EQ(app->events(), (std::vector<RecordedEvent>{{"agent://ended", {{"reason", nullptr}, {"sessionId", "x"}}},
                                                       {"session://ended", nullptr}}));
}

TEST_F(SessionCommands, SendInputWritesAllNineMembersInByteOrder) {
  auto console = install_queue(state->console_sender);
  state->console_session->set("abc");
  struct Case {
    const char* name;
    json args;
    const char* message;
  };
  const Case cases[] = {
      {"mouse move, whole x keeps .0",
       {{"kind", "mouse"},
        {"x", 412},
        {"y", 300.5},
        {"button", "left"},
        {"action", "move"},
        {"key", nullptr},
        {"text", nullptr}},
       R"({"action":"move","button":"left","key":null,"kind":"mouse","session_id":"abc","text":null,"type":"input","x":412.0,"y":300.5})"},
      {"key press",
       {{"kind", "key"},
        {"x", nullptr},
        {"y", nullptr},
        {"button", nullptr},
        {"action", "down"},
        {"key", "a"},
        {"text", nullptr}},
       R"({"action":"down","button":null,"key":"a","kind":"key","session_id":"abc","text":null,"type":"input","x":null,"y":null})"},
      {"members left out read as null",
       {{"kind", "key"}, {"action", "down"}, {"key", "a"}},
       R"({"action":"down","button":null,"key":"a","kind":"key","session_id":"abc","text":null,"type":"input","x":null,"y":null})"},
      {"shortest round-trip text, values unchanged",
       {{"kind", "??"}, {"x", 0.1}, {"y", 1.0000000000000002}, {"button", "weird"}, {"action", ""}, {"text", "t"}},
       R"({"action":"","button":"weird","key":null,"kind":"??","session_id":"abc","text":"t","type":"input","x":0.1,"y":1.0000000000000002})"},
      {"a value that is not finite",
       {{"kind", "mouse"}, {"x", std::numeric_limits<double>::infinity()}, {"y", std::nan("")}},
       R"({"action":null,"button":null,"key":null,"kind":"mouse","session_id":"abc","text":null,"type":"input","x":null,"y":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = call(send_input, c.args);
    EXPECT_TRUE(a.resolved);
    EXPECT_EQ(a.value, nullptr);
    // Each case queues exactly one message, drained per case so the cases cannot mix.
    EXPECT_EQ(drain(console), std::vector<std::string>{c.message});
  }
}

TEST_F(SessionCommands, SendInputRejectsOrDropsWithoutQueueing) {
  auto console = install_queue(state->console_sender);
  // With no console_session set, even valid arguments are rejected with the fixed text.
  Answer no_session = call(send_input, {{"kind", "mouse"}, {"x", 1}, {"y", 2}});
  EXPECT_FALSE(no_session.resolved);
  EXPECT_EQ(no_session.value, "sem sessão");

  state->console_session->set("abc");
  // With a session set, a string x, a missing kind and a numeric kind are each rejected with some
  // string, and none of them queues a message.
  for (const json& bad : {json{{"kind", "mouse"}, {"x", "412"}}, json{{"x", 1}}, json{{"kind", 5}}}) {
    Answer a = call(send_input, bad);
    EXPECT_FALSE(a.resolved) << bad.dump();
    EXPECT_TRUE(a.value.is_string());
  }
  EXPECT_TRUE(drain(console).empty());

  state->console_sender->set(std::nullopt);
  // With the console sender cell emptied there is no queue: the event is dropped, yet the command
  // resolves and emits nothing.
  Answer dropped = call(send_input, {{"kind", "mouse"}});
  EXPECT_TRUE(dropped.resolved) << "no console queue: the event is dropped";
  EXPECT_TRUE(app->events().empty());
}

}  // namespace
}  // namespace varnolt
