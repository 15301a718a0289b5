// Who is let in, who is let go: the agent's one live share, the request that waits for the user,
// and the viewing session of the same program, through the test relay.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/access_password.h"
#include "relay/test_relay.h"
#include "session/agent/agent_connection.h"
#include "session/commands/session_commands.h"
#include "session/media/frame_packet.h"
#include "session/relay/relay_protocol.h"
#include "support/command_call.h"
#include "support/fakes/capture_threads.h"
#include "support/fakes/recording_app_handle.h"
#include "support/fakes/ticking_capture.h"
#include "support/scoped_user_dirs.h"

namespace varnolt {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Relay = testing::TestRelay;
using testing::RecordingAppHandle;

constexpr const char* kPassword = "senha-boa";

// One program: its page's events and state; as an agent, what it injected.
struct Program {
  std::shared_ptr<RecordingAppHandle> app = std::make_shared<RecordingAppHandle>();
  std::shared_ptr<testing::CaptureThreads> captures = std::make_shared<testing::CaptureThreads>();
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<json>> injected = std::make_shared<std::vector<json>>();
  int agent_connection = 0;
  std::string number;

  std::vector<json> injected_now() const {
    std::lock_guard lock(*mutex);
    return *injected;
  }
  testing::CommandAnswer call(boost::asio::awaitable<void> (*body)(Invocation), json args = json::object()) {
    return testing::call_command(body, std::move(args), app, state);
  }
  std::vector<json> payloads(const std::string& name) const {
    std::vector<json> out;
    for (const auto& e : app->events())
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
  bool wait_payload(const std::string& name, const std::string& session_id) const {
    return app->wait_until([&](const std::vector<testing::RecordedEvent>& events) {
      for (const auto& e : events)
        if (e.name == name && e.payload.is_object() && e.payload.value("sessionId", "") == session_id) return true;
      return false;
    });
  }
};

class AgentSessions : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(store_access_password(kPassword).ok());
    relay.start();
  }
  void TearDown() override {
    relay.stop();
    for (Program* p : {&device, &ana, &bia, &caio}) stop(*p);
  }
  // A fresh relay and fresh programs for the next case.
  void start_over() {
    relay.stop();
    for (Program* p : {&device, &ana, &bia, &caio}) {
      stop(*p);
      p->state.reset();  // its console's abort handle holds a strand of the app's runtime
      *p = Program{};
    }
    relay.start();
  }

  // With the relay gone its agent connection ends; its capture thread has ended before the runtime.
  static void stop(Program& p) {
    EXPECT_TRUE(p.captures->wait_until_none(10s)) << "a capture thread still runs";
    p.app->stop();
  }

  void start_agent_of(Program& p) {
    p.state->ws_base = relay.url();
    AgentLayers layers;
    layers.capture = p.captures->counted(testing::ticking_capture(64, 36));
    layers.inject = [mutex = p.mutex, injected = p.injected](const json& m, std::uint32_t, std::uint32_t, std::uint32_t,
                                                             std::uint32_t, Point,
                                                             const std::function<bool()>& admitted) {
      std::lock_guard lock(*mutex);
      if (admitted()) injected->push_back(m);
    };
    int before = 0;  // the newest connection so far, of earlier cases too
    for (const auto& r : relay.log()) before = std::max(before, r.connection);
    boost::asio::co_spawn(p.app->runtime(), run_agent_connection(p.app, relay.url(), AgentCells::of(*p.state), layers),
                          boost::asio::detached);
    ASSERT_TRUE(p.app->wait_for("agent://welcome"));
    p.number = p.app->events().back().payload.at("varnoltId");
    p.agent_connection = relay.wait_for_connection(Relay::Role::Agent, before).value();
  }

  // `who` asks `target` for a session; with a password it is let in at once.
  void knock(Program& who, const Program& target, const std::string& name, const std::string& password = "") {
    who.state->ws_base = relay.url();
    ASSERT_TRUE(who.call(connect_to, {{"target", target.number},
                                      {"technician", name},
                                      {"viewOnly", false},
                                      {"password", password.empty() ? json(nullptr) : json(password)}})
                    .resolved);
  }
  // The session id of the n-th request that reached `target` (counting from 1).
  std::string request_id(const Program& target, std::size_t nth) {
    EXPECT_TRUE(relay.wait_until([&](const auto& log) { return session_requests(log, target).size() >= nth; }));
    const auto requests = session_requests(relay.log(), target);
    return requests.size() >= nth ? requests[nth - 1] : "";
  }
  std::vector<std::string> session_requests(const std::vector<Relay::Record>& log, const Program& target) {
    std::vector<std::string> ids;
    for (const auto& text : testing::texts_of(log, target.agent_connection, Relay::Direction::Out)) {
      const json m = json::parse(text);
      if (m["type"] == "session_request") ids.push_back(m["session_id"]);
    }
    return ids;
  }
  // What the agent of `p` sent the relay, of one type, in wire order.
  std::vector<json> agent_sent(const Program& p, const std::string& type) { return agent_sent(relay.log(), p, type); }
  static std::vector<json> agent_sent(const std::vector<Relay::Record>& log, const Program& p,
                                      const std::string& type) {
    std::vector<json> out;
    for (const auto& text : testing::texts_of(log, p.agent_connection, Relay::Direction::In)) {
      json m = json::parse(text);
      if (m["type"] == type) out.push_back(std::move(m));
    }
    return out;
  }
  // The session id carried by the agent's last frame packet (its length at byte 5, then the id).
  static std::string last_frame_id(const std::vector<Relay::Record>& log, const Program& p) {
    std::string id;
    for (const auto& r : log)
      if (r.connection == p.agent_connection && r.kind == Relay::Kind::Binary && r.data.size() > 6)
        id = r.data.substr(6, static_cast<std::uint8_t>(r.data[5]));
    return id;
  }
  void allow(Program& p, const std::string& id) {
    ASSERT_TRUE(p.wait_payload("agent://request", id));
    ASSERT_TRUE(p.call(respond_request, {{"accepted", true}, {"sessionId", id}}).resolved);
  }
  // Waits until every requester of `p` named in `ids` was answered, and tells how often each was.
  std::map<std::string, int> answers(const Program& p, const std::vector<std::string>& ids) {
    std::map<std::string, int> count;
    relay.wait_until([&](const auto& log) {
      count.clear();
      for (const auto& a : agent_sent(log, p, "auth_response")) ++count[a["session_id"]];
      for (const auto& id : ids)
        if (!count.contains(id)) return false;
      return true;
    });
    return count;
  }

  testing::ScopedUserDirs dirs;
  Relay relay;
  Program device, ana, bia, caio;
};

// The second technician let in ends the first one's session: "end" for the old id goes out before
// the new one is answered, its console hears the end, and only the newest share streams and gets
// input. The share is announced with the name the technician gave.
TEST_F(AgentSessions, LettingASecondTechnicianInEndsTheFirstShare) {
  struct Case {
    const char* name;
    bool first_by_password, second_by_password;
  };
  const Case cases[] = {{"both allowed", false, false},
                        {"first by password, second allowed", true, false},
                        {"first allowed, second by password", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    start_agent_of(device);

    knock(ana, device, "Ana", c.first_by_password ? kPassword : "");
    const std::string first = request_id(device, 1);
    if (!c.first_by_password) allow(device, first);
    ASSERT_TRUE(ana.app->wait_for("console://frame"));

    knock(bia, device, "Bia", c.second_by_password ? kPassword : "");
    const std::string second = request_id(device, 2);
    if (!c.second_by_password) allow(device, second);
    ASSERT_TRUE(bia.app->wait_for("console://frame"));

    EXPECT_EQ(device.state->shared_session->get(), second);
    const auto ends = agent_sent(device, "end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0]["session_id"], first);
    const auto texts = testing::texts_of(relay.log(), device.agent_connection, Relay::Direction::In);
    const auto at = [&](const std::string& text) {
      return std::find(texts.begin(), texts.end(), text) - texts.begin();
    };
    EXPECT_LT(at(end_message(first)), at(auth_response_message(true, second))) << "the old share ends first";
    ASSERT_TRUE(ana.app->wait_for("session://ended"));
    EXPECT_EQ(ana.state->console_session->get(), std::nullopt);

    // Frames now carry only the newest id; the first console gets none after its end.
    ASSERT_TRUE(relay.wait_until([&](const auto& log) { return last_frame_id(log, device) == second; }));
    const auto ana_frames = ana.app->names();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(ana.app->names(), ana_frames) << "no frame or keepalive of the old session reaches its console";

    // The share bar names each technician as the dialog (or the password path) knew them.
    std::vector<std::string> shared_with;
    for (const auto& p : device.payloads("agent://sharing")) shared_with.push_back(p["technician"]);
    EXPECT_EQ(shared_with, (std::vector<std::string>{"Ana", "Bia"}));
    const auto agent_ends = device.payloads("agent://ended");
    ASSERT_EQ(agent_ends.size(), 1u);
    EXPECT_EQ(agent_ends[0]["sessionId"], first);

    // Input reaches the desktop only from the live session.
    for (const char* session : {first.c_str(), "unknown", second.c_str()}) {
      relay.send_text(device.agent_connection,
                      json{{"type", "input"}, {"session_id", session}, {"kind", "key"}, {"key", "a"}}.dump());
    }
    relay.send_text(device.agent_connection, R"({"type":"input","kind":"key","key":"b"})");
    ASSERT_TRUE(bia.call(send_input, {{"kind", "key"}, {"action", "down"}, {"key", "c"}}).resolved);
    ASSERT_TRUE(device.app->wait_until([&](auto&) { return device.injected_now().size() >= 2; }));
    std::vector<std::string> injected;
    for (const auto& m : device.injected_now())
      injected.push_back(m.value("session_id", "") + ":" + m.value("key", ""));
    EXPECT_EQ(injected, (std::vector<std::string>{second + ":a", second + ":c"}));
  }
}

// A "session_ended" names the session it ends: the live share, the request that waits (it is
// withdrawn: the dialog closes, its requester is not answered by the agent), or someone else's.
TEST_F(AgentSessions, AnEndEndsOnlyTheSessionItNames) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& live, const std::string& waiting)> end;  // the relay's text
    bool share_ends, request_withdrawn;
  };
  const auto ended = [](const std::string& id) {
    return json{{"type", "session_ended"}, {"reason", "fim"}, {"session_id", id}}.dump();
  };
  const Case cases[] = {
      {"the waiting request", [&](auto&, auto& waiting) { return ended(waiting); }, false, true},
      {"the live share", [&](auto& live, auto&) { return ended(live); }, true, false},
      {"another session", [&](auto&, auto&) { return ended("s-other"); }, false, false},
      {"no session", [](auto&, auto&) { return std::string(R"({"type":"session_ended","reason":"fim"})"); }, true,
       false},
      {"the requester who leaves", nullptr, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    start_agent_of(device);
    knock(ana, device, "Ana", kPassword);
    const std::string live = request_id(device, 1);
    ASSERT_TRUE(ana.app->wait_for("console://frame"));
    knock(bia, device, "Bia");
    const std::string waiting = request_id(device, 2);
    ASSERT_TRUE(device.wait_payload("agent://request", waiting));

    if (c.end) {
      relay.send_text(device.agent_connection, c.end(live, waiting));
    } else {
      ASSERT_TRUE(bia.call(end_session, {{"role", "console"}}).resolved);  // the stranger gives up
    }
    const std::string named = c.share_ends ? live : waiting;
    if (c.share_ends || c.request_withdrawn) {
      ASSERT_TRUE(device.wait_payload("agent://ended", named));
    } else {
      // A later message is handled after the end: the end has been handled by then.
      relay.send_text(device.agent_connection, R"({"type":"session_request","session_id":"sync"})");
      ASSERT_TRUE(device.wait_payload("agent://request", "sync"));
    }
    EXPECT_EQ(device.state->sharing->get(), !c.share_ends);
    EXPECT_EQ(device.state->shared_session->get(), c.share_ends ? std::nullopt : std::optional<std::string>(live));
    const auto pending = device.state->pending_request->get();
    EXPECT_EQ(pending.has_value(), !c.request_withdrawn);
    std::size_t agent_ended = device.payloads("agent://ended").size();
    EXPECT_EQ(agent_ended, c.share_ends || c.request_withdrawn ? 1u : 0u);
    EXPECT_TRUE(device.payloads("session://ended").empty()) << "the agent's ends are the agent's own event";
    if (c.request_withdrawn) {
      // The user's late answer finds nothing to answer; the requester hears only the relay.
      EXPECT_FALSE(device.call(respond_request, {{"accepted", true}, {"sessionId", waiting}}).resolved);
      EXPECT_FALSE(device.state->sharing->get() && device.state->shared_session->get() == waiting);
      EXPECT_EQ(answers(device, {live}).count(waiting), 0u);
    }
  }
}

// Every requester hears exactly once: answered by the user, refused when a newer request took its
// place in the dialog, or refused when a page that starts again never showed it.
TEST_F(AgentSessions, EveryRequesterGetsExactlyOneAnswer) {
  start_agent_of(device);
  knock(ana, device, "Ana");
  const std::string replaced = request_id(device, 1);
  knock(bia, device, "Bia");
  const std::string answered = request_id(device, 2);
  allow(device, answered);
  knock(caio, device, "Caio");
  const std::string unseen = request_id(device, 3);
  ASSERT_TRUE(device.wait_payload("agent://request", unseen));

  device.state->agent_started->set(true);  // the page loads again: start_agent finds the agent running
  ASSERT_TRUE(device.call([](Invocation inv) { return start_agent(std::move(inv), Desktop{}); }).resolved);

  const auto count = answers(device, {replaced, answered, unseen});
  EXPECT_EQ(count, (std::map<std::string, int>{{replaced, 1}, {answered, 1}, {unseen, 1}}));
  std::map<std::string, bool> accepted;
  for (const auto& a : agent_sent(device, "auth_response")) accepted[a["session_id"]] = a["accepted"];
  EXPECT_EQ(accepted, (std::map<std::string, bool>{{replaced, false}, {answered, true}, {unseen, false}}));
  EXPECT_EQ(device.state->pending_request->get(), std::nullopt);
  ASSERT_TRUE(bia.app->wait_for("console://ready"));
  EXPECT_EQ(bia.state->console_session->get(), answered);
}

// One program that shares its screen and views another device at once: an end of either role
// leaves the other role live, and input still flows both ways.
TEST_F(AgentSessions, BothRolesLiveAtOnceEndOneAtATime) {
  struct Case {
    const char* name;
    std::function<void(AgentSessions&)> end;
    bool share_ends, viewing_ends;
    bool knock_withdrawn = false;
  };
  const Case cases[] = {
      {"a stranger knocks on the technician and leaves",
       [](AgentSessions& t) {
         t.knock(t.caio, t.device, "Caio");
         const std::string knock = t.request_id(t.device, 2);
         ASSERT_TRUE(t.device.wait_payload("agent://request", knock));
         ASSERT_TRUE(t.caio.call(end_session, {{"role", "console"}}).resolved);
         ASSERT_TRUE(t.device.wait_payload("agent://ended", knock));
       },
       false, false, true},
      {"the share's technician ends it",
       [](AgentSessions& t) {
         ASSERT_TRUE(t.ana.call(end_session).resolved);
         ASSERT_TRUE(t.device.app->wait_for("agent://ended"));
       },
       true, false},
      {"the share bar's stop",
       [](AgentSessions& t) {
         ASSERT_TRUE(t.device.call(end_session, {{"role", "agent"}}).resolved);
       },
       true, false},
      {"the viewer's stop",
       [](AgentSessions& t) {
         ASSERT_TRUE(t.device.call(end_session, {{"role", "console"}}).resolved);
       },
       false, true},
      {"the viewed device ends it",
       [](AgentSessions& t) {
         ASSERT_TRUE(t.bia.call(end_session, {{"role", "agent"}}).resolved);
         ASSERT_TRUE(t.device.app->wait_for("session://ended"));
       },
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    start_agent_of(device);
    start_agent_of(bia);
    knock(ana, device, "Ana", kPassword);  // Ana views this program's screen
    const std::string shared = request_id(device, 1);
    knock(device, bia, "Eu", kPassword);  // and this program views Bia's
    const std::string viewed = request_id(bia, 1);
    ASSERT_TRUE(ana.app->wait_for("console://frame"));
    ASSERT_TRUE(device.app->wait_for("console://frame"));

    c.end(*this);

    EXPECT_EQ(device.state->sharing->get(), !c.share_ends);
    EXPECT_EQ(device.state->shared_session->get(), c.share_ends ? std::nullopt : std::optional<std::string>(shared));
    EXPECT_EQ(device.state->console_session->get(), c.viewing_ends ? std::nullopt : std::optional<std::string>(viewed));
    EXPECT_EQ(device.payloads("agent://ended").size(), std::size_t(c.share_ends) + std::size_t(c.knock_withdrawn));
    EXPECT_EQ(device.payloads("session://ended").size(), c.viewing_ends ? 1u : 0u);
    if (!c.viewing_ends) {
      ASSERT_TRUE(device.call(send_input, {{"kind", "key"}, {"action", "down"}, {"key", "v"}}).resolved)
          << "the viewing session still takes input";
      ASSERT_TRUE(bia.app->wait_until([&](auto&) { return !bia.injected_now().empty(); }));
      EXPECT_EQ(bia.injected_now().back()["session_id"], viewed);
    }
    if (!c.share_ends) {
      ASSERT_TRUE(ana.call(send_input, {{"kind", "key"}, {"action", "down"}, {"key", "s"}}).resolved);
      ASSERT_TRUE(device.app->wait_until([&](auto&) { return !device.injected_now().empty(); }));
      EXPECT_EQ(device.injected_now().back()["session_id"], shared);
    }
  }
}

}  // namespace
}  // namespace varnolt
