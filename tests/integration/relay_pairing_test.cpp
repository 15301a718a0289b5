// The test relay's side of the protocol, driven by raw agent and console connections.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "relay/test_relay.h"
#include "session/relay/relay_protocol.h"
#include "support/ws_test_client.h"

namespace varnolt {
namespace {

using nlohmann::json;
using testing::TestRelay;
using testing::WsTestClient;

// Blocks for the client's next text message and parses it; when none arrives it returns a null
// json instead of handing an empty string to json::parse, which would throw.
json next_json(WsTestClient& client) {
  auto text = client.next_text();
  return text ? json::parse(*text) : json();
}

class RelayPairingTest : public ::testing::Test {
 protected:
  // Each test gets a relay of its own, started here on a port it picks; later tests read that port
  // back to restart on it.
  void SetUp() override { relay.start(); }

  // Agents and consoles differ only by the path they open on the relay's url, which is how the
  // relay tells their roles apart.
  std::unique_ptr<WsTestClient> agent_client() { return std::make_unique<WsTestClient>(relay.url() + "/ws/agent"); }
  std::unique_ptr<WsTestClient> console_client() { return std::make_unique<WsTestClient>(relay.url() + "/ws/console"); }

  // An agent that said "hello"; returns the "welcome".
  json register_agent(WsTestClient& agent, const std::optional<std::string>& token = std::nullopt) {
    // With no token the relay treats the agent as new; with one it may give back the number that
    // token was issued with.
    agent.send_text(hello_message("pc-ana", "10.0.0.7", "linux", token));
    return next_json(agent);
  }

  // A console connected to an agent that accepted; returns the session id.
  std::string open_session(WsTestClient& agent, WsTestClient& console, const std::string& number) {
    // The console asks for the number with no password and not view-only; the relay then forwards
    // a session_request to the agent.
    console.send_text(connect_message(number, "Bruno", false, ""));
    const json request = next_json(agent);
    // The agent accepts by echoing the session_id the relay put in the request, and the relay
    // answers the console with session_ready.
    agent.send_text(auth_response_message(true, request.value("session_id", "")));
    const json ready = next_json(console);
    EXPECT_EQ(ready.value("type", ""), "session_ready");
    return ready.value("session_id", "");
  }

  // Closes a client and waits until the relay has seen it go.
  void leave(std::unique_ptr<WsTestClient> client) {
    // Closed records are counted before the reset, so the wait below only succeeds on a close that
    // came after it, not on an earlier client's.
    const std::size_t closed_before = closed_count(relay.log());
    client.reset();
    EXPECT_TRUE(relay.wait_until([&](const auto& log) { return closed_count(log) > closed_before; }));
  }
  static std::size_t closed_count(const std::vector<TestRelay::Record>& log) {
    std::size_t n = 0;
    // The comparison adds one for each Closed record and zero for every other kind.
    for (const auto& r : log) n += r.kind == TestRelay::Kind::Closed;
    return n;
  }

  TestRelay relay;
};

TEST_F(RelayPairingTest, WelcomeGivesANumberAndKeepsItForAReturningToken) {
  auto agent = agent_client();
  const json welcome = register_agent(*agent);
  ASSERT_EQ(welcome.value("type", ""), "welcome");
  const std::string number = welcome.value("varnolt_id", "");
  const std::string token = welcome.value("token", "");
  // The number must be nine digits whose first digit is not zero.
  EXPECT_TRUE(std::regex_match(number, std::regex("[1-9][0-9]{8}"))) << number;
  EXPECT_FALSE(token.empty());
  EXPECT_EQ(welcome.value("hostname", ""), "pc-ana");
  EXPECT_TRUE(welcome["device_id"].is_string());

  // Waiting until the relay has seen the agent leave makes sure the returning hello arrives on a
  // new connection, not alongside the old one.
  leave(std::move(agent));
  auto again = agent_client();
  const json returning = register_agent(*again, token);
  EXPECT_EQ(returning.value("varnolt_id", ""), number);
  EXPECT_EQ(returning.value("token", ""), token);
  // A second "hello" on the same connection keeps the number.
  EXPECT_EQ(register_agent(*again, token).value("varnolt_id", ""), number);

  auto stranger = agent_client();
  // A token the relay never issued is not honoured: it gets a fresh number and a fresh token.
  const json fresh = register_agent(*stranger, std::string("made-up"));
  EXPECT_NE(fresh.value("varnolt_id", ""), number);
  EXPECT_NE(fresh.value("token", ""), "made-up");
  leave(std::move(again));

  // The registry survives a restart on the same port.
  const auto port = relay.port();
  // Stopping and restarting on the saved port checks that the relay keeps number-token pairs
  // across the restart, not just within one run.
  relay.stop();
  relay.start(port);
  EXPECT_EQ(relay.port(), port);
  auto after_restart = agent_client();
  EXPECT_EQ(register_agent(*after_restart, token).value("varnolt_id", ""), number);
}

TEST_F(RelayPairingTest, ConnectAsksTheAgentAndPassesItsAnswer) {
  auto agent = agent_client();
  const std::string number = register_agent(*agent).value("varnolt_id", "");

  struct Case {
    std::string target;
    std::string password;
    bool view_only;
    bool accept;
  };
  // The second case splits the number with spaces after the third and sixth digits, for example
  // "123 456 789", sends a password and view-only, and is refused by the agent.
  const std::vector<Case> cases = {
      {number, "", false, true},
      {number.substr(0, 3) + " " + number.substr(3, 3) + " " + number.substr(6), "s3nha", true, false},
  };
  std::vector<std::unique_ptr<WsTestClient>> consoles;  // kept open: a console that leaves ends its session
  for (const auto& c : cases) {
    auto& console = consoles.emplace_back(console_client());
    console->send_text(connect_message(c.target, "Bruno", c.view_only, c.password));
    const json request = next_json(*agent);
    EXPECT_EQ(request.value("type", ""), "session_request");
    EXPECT_EQ(request.value("technician", ""), "Bruno");
    // The default is the opposite of the expected value, so a request with no view_only field
    // fails this check.
    EXPECT_EQ(request.value("view_only", !c.view_only), c.view_only);
    // The password field is present only when the console sent a non-empty password.
    EXPECT_EQ(request.contains("password"), !c.password.empty());
    EXPECT_EQ(request.value("password", ""), c.password);
    const std::string id = request.value("session_id", "");
    EXPECT_FALSE(id.empty());

    agent->send_text(auth_response_message(c.accept, id));
    const json answer = next_json(*console);
    if (c.accept) {
      EXPECT_EQ(answer,
                json({{"hostname", "pc-ana"}, {"session_id", id}, {"type", "session_ready"}, {"varnolt_id", number}}));
    } else {
      EXPECT_EQ(answer.value("type", ""), "session_denied");
      EXPECT_TRUE(answer["reason"].is_string());
    }
  }

  auto lost = console_client();
  // No agent holds this number, so the console gets an error instead of any agent receiving a
  // request.
  lost->send_text(connect_message("000000000", "Bruno", false, ""));
  const json error = next_json(*lost);
  EXPECT_EQ(error.value("type", ""), "error");
  EXPECT_TRUE(error["reason"].is_string());
}

TEST_F(RelayPairingTest, ForwardsInputFramesAndKeepalivesWithinTheSession) {
  auto agent = agent_client();
  const std::string number = register_agent(*agent).value("varnolt_id", "");
  auto console = console_client();
  const std::string id = open_session(*agent, *console, number);

  // Input from the console reaches the agent byte for byte, not rewritten.
  const std::string input = input_message({"mouse", 412.0, 300.5, "left", "move", {}, {}}, id);
  console->send_text(input);
  EXPECT_EQ(agent->next_text(), input);

  // The length is given explicitly because the bytes hold zeros; building the string from the
  // literal alone would stop at the first zero.
  const std::string frame("VNFR\x02\x01s\x00\x00\x00\x10\x00\x00\x00\x10\x01payload", 22);
  agent->send(OutgoingMessage::binary(frame));
  // The binary frame and then the keepalive must come out at the console in the same order, the
  // frame still marked binary.
  agent->send_text(keepalive_message(id));
  auto forwarded = console->next();
  ASSERT_TRUE(forwarded);
  EXPECT_TRUE(forwarded->binary);
  EXPECT_EQ(forwarded->data, frame);
  EXPECT_EQ(console->next_text(), keepalive_message(id));
}

// Two agents leave with a session each; the relay's clock moves only when the test moves it. The
// one that returns within the bound takes its session up, and keeps it past the bound; the other
// one's console hears "session_ended" once the bound has passed, not before.
TEST_F(RelayPairingTest, SessionsWaitForTheirAgentWithinTheBoundOnly) {
  using Clock = TestRelay::Clock;
  auto now = std::make_shared<std::atomic<Clock::time_point>>(Clock::now());
  // The relay reads time only through this lambda, so the session bound moves solely when advance
  // is called.
  relay.use_clock([now] { return now->load(); });
  const auto advance = [&](Clock::duration by) { now->store(now->load() + by); };

  auto agent = agent_client();
  const json welcome = register_agent(*agent);
  auto console = console_client();
  const std::string id = open_session(*agent, *console, welcome.value("varnolt_id", ""));
  auto absent = agent_client();
  const std::string absent_number = register_agent(*absent).value("varnolt_id", "");
  auto abandoned = console_client();
  const std::string abandoned_id = open_session(*absent, *abandoned, absent_number);

  leave(std::move(agent));
  leave(std::move(absent));
  // One second short of the bound: the token's agent returns in time, the other agent never does.
  advance(TestRelay::kAgentReturnBound - std::chrono::seconds(1));
  auto returned = agent_client();
  register_agent(*returned, welcome.value("token", ""));
  // The abandoned console must hear nothing yet, since the bound has not passed.
  EXPECT_FALSE(abandoned->next(std::chrono::milliseconds(200))) << "ended within the bound";

  // Two more seconds put the clock one second past the bound (bound minus 1 plus 2).
  advance(std::chrono::seconds(2));
  const json ended = next_json(*abandoned);
  EXPECT_EQ(ended,
            json({{"reason", "O dispositivo desconectou."}, {"session_id", abandoned_id}, {"type", "session_ended"}}));

  // The same look at the clock left the returned agent's session as it was.
  returned->send_text(keepalive_message(id));
  EXPECT_EQ(console->next_text(), keepalive_message(id));
  const std::string input = input_message({"key", {}, {}, {}, "down", "a", {}}, id);
  console->send_text(input);
  EXPECT_EQ(returned->next_text(), input);
}

TEST_F(RelayPairingTest, TwoConnectionsOnOneNumberServeTheNewestWhileItLasts) {
  auto older = agent_client();
  const json welcome = register_agent(*older);
  const std::string number = welcome.value("varnolt_id", "");
  auto newer = agent_client();
  EXPECT_EQ(register_agent(*newer, welcome.value("token", "")).value("varnolt_id", ""), number);

  auto console = console_client();
  console->send_text(connect_message(number, "Bruno", false, ""));
  // With two live connections on one number, the request goes only to the newer one; the older
  // sees nothing within 100 ms.
  EXPECT_EQ(next_json(*newer).value("type", ""), "session_request");
  EXPECT_FALSE(older->next(std::chrono::milliseconds(100)));

  // Once the newer connection leaves, the older one is served again.
  leave(std::move(newer));
  auto other = console_client();
  other->send_text(connect_message(number, "Bruno", false, ""));
  EXPECT_EQ(next_json(*older).value("type", ""), "session_request");
}

TEST_F(RelayPairingTest, EndFromEitherSideEndsTheSessionForBoth) {
  auto agent = agent_client();
  const std::string number = register_agent(*agent).value("varnolt_id", "");
  // The first pass ends the session from the console, the second from the agent; each opens a
  // fresh session first.
  for (bool from_console : {true, false}) {
    auto console = console_client();
    const std::string id = open_session(*agent, *console, number);
    (from_console ? *console : *agent).send_text(end_message(id));
    for (WsTestClient* side : {agent.get(), console.get()}) {
      // Both sides, console included, must receive a session_ended with a non-empty reason.
      auto ended = parse_agent_message(side->next_text().value_or(""));
      ASSERT_TRUE(ended && std::holds_alternative<SessionEnded>(*ended));
      EXPECT_FALSE(std::get<SessionEnded>(*ended).reason.empty());
    }
    // Nothing is forwarded once the session is over.
    agent->send_text(keepalive_message(id));
    console->send_text(input_message({"key", {}, {}, {}, "down", "a", {}}, id));
    EXPECT_FALSE(console->next(std::chrono::milliseconds(200)));
    EXPECT_FALSE(agent->next(std::chrono::milliseconds(200)));
  }

  // An "end" that names no session is still answered.
  agent->send_text(end_message(""));
  EXPECT_EQ(next_json(*agent).value("type", ""), "session_ended");

  // A console that leaves ends its session on the agent's side.
  auto console = console_client();
  open_session(*agent, *console, number);
  // The console is dropped without waiting for the relay; the agent still hears that its session
  // ended.
  console.reset();
  EXPECT_EQ(next_json(*agent).value("type", ""), "session_ended");
}

TEST_F(RelayPairingTest, GarbageLeavesTheRelayServing) {
  auto agent = agent_client();
  // Text that is not JSON, 100000 unclosed brackets, a numeric type and a connect with a numeric
  // target are sent one after another on one connection.
  for (const std::string& text : {std::string("not json"), std::string(100000, '['), std::string(R"({"type":7})"),
                                  std::string(R"({"type":"connect","target":5})")}) {
    agent->send_text(text);
  }
  agent->send(OutgoingMessage::binary(std::string(1000, '\0')));
  // After that and 1000 zero bytes as binary, the same connection still gets a welcome.
  EXPECT_EQ(register_agent(*agent).value("type", ""), "welcome");
}

}  // namespace
}  // namespace varnolt
