// The guards of access as the program itself puts them together: the state that start-up
// builds, every page command through the dispatcher, and the desktop's own injection layer,
// with only the relay, the screen and the input synthesizer standing in.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/run_app.h"
#include "core/access_password.h"
#include "core/password_throttle.h"
#include "relay/test_relay.h"
#include "session/commands/end_every_session.h"
#include "session/relay/relay_protocol.h"
#include "support/command_call.h"
#include "support/fakes/recording_app_handle.h"
#include "support/fakes/recording_synthesizer.h"
#include "support/fakes/screenless_desktop.h"
#include "support/scoped_user_dirs.h"

namespace varnolt {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::TestRelay;
using Clock = std::chrono::steady_clock;

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    relay.start();
    dirs.set_env("VARNOLT_WS_BASE", relay.url());
  }
  void TearDown() override {
    relay.stop();
    app->stop();
  }

  // Start-up as run_app does it, then the page's start_agent; waits for the relay's welcome.
  // The password delays run on `now`, which moves only when the test moves it.
  int start_program() {
    state = build_app_state();
    state->password_throttle = std::make_shared<PasswordThrottle>([now = now] { return now->load(); });
    EXPECT_TRUE(command("start_agent").resolved);
    auto agent = relay.wait_for_connection(TestRelay::Role::Agent);
    EXPECT_TRUE(agent);
    EXPECT_TRUE(app->wait_for("agent://welcome"));
    return agent.value_or(0);
  }
  testing::CommandAnswer command(const std::string& name, json args = json::object()) {
    return testing::dispatch_call(name, std::move(args), app, state, desktop);
  }
  // The texts of that type that the agent sent, waiting until there are n.
  std::vector<TestRelay::Record> wait_sent(int agent, const std::string& type, std::size_t n = 1) {
    std::vector<TestRelay::Record> out;
    relay.wait_until([&](const auto& log) {
      out.clear();
      for (const auto& r : log)
        if (r.connection == agent && r.direction == TestRelay::Direction::In && testing::type_of(r) == type)
          out.push_back(r);
      return out.size() >= n;
    });
    return out;
  }
  std::vector<json> payloads_of(const std::string& event) const {
    std::vector<json> out;
    for (const auto& e : app->events())
      if (e.name == event) out.push_back(e.payload);
    return out;
  }
  // What the synthesizer did, once `done` holds for it or after 5 s.
  std::vector<std::string> synthesized_once(const std::function<bool(const std::vector<std::string>&)>& done) {
    for (auto give_up = Clock::now() + 5s; !done(ops->snapshot()) && Clock::now() < give_up;)
      std::this_thread::sleep_for(10ms);
    return ops->snapshot();
  }
  static std::function<bool(const std::vector<std::string>&)> has(std::string op) {
    return [op](const auto& ops) { return std::find(ops.begin(), ops.end(), op) != ops.end(); };
  }

  testing::ScopedUserDirs dirs;
  TestRelay relay;
  std::shared_ptr<testing::RecordingAppHandle> app = std::make_shared<testing::RecordingAppHandle>();
  std::shared_ptr<testing::SynthesizerOps> ops = std::make_shared<testing::SynthesizerOps>();
  Desktop desktop{testing::screenless_desktop().open_screen_capturer,
                  [ops = ops] { return std::make_unique<testing::RecordingSynthesizer>(ops); }};
  std::shared_ptr<AppState> state;
  std::shared_ptr<std::atomic<Clock::time_point>> now = std::make_shared<std::atomic<Clock::time_point>>(Clock::now());
};

json request(const std::string& session, std::optional<std::string> password = std::nullopt) {
  json r = {{"type", "session_request"}, {"session_id", session}, {"technician", "Ana"}};
  if (password) r["password"] = *password;
  return r;
}

TEST_F(Program, AWrongPasswordMakesTheNextRightOneWait) {
  ASSERT_TRUE(store_access_password("1234").ok());
  const int agent = start_program();
  relay.send_text(agent, request("guess", "9999").dump());
  relay.send_text(agent, request("right", "1234").dump());
  const auto answers = wait_sent(agent, "auth_response", 2);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].data, auth_response_message(false, "guess"));
  EXPECT_EQ(answers[1].data, auth_response_message(false, "right")) << "the right password came inside the delay";
  EXPECT_EQ(
      payloads_of("agent://status"),
      (std::vector<json>{"Alguém tentou conectar com senha inválida.",
                         "Uma conexão com senha foi recusada sem verificar, por causa de senhas inválidas há pouco."}));
  EXPECT_TRUE(payloads_of("agent://sharing").empty());

  // Once the delay has passed, the right password is checked and opens the share.
  now->store(now->load() + PasswordThrottle::kFirstDelay);
  relay.send_text(agent, request("later", "1234").dump());
  const auto later = wait_sent(agent, "auth_response", 3);
  ASSERT_EQ(later.size(), 3u);
  EXPECT_EQ(later[2].data, auth_response_message(true, "later"));
  EXPECT_TRUE(app->wait_for("agent://sharing"));
}

TEST_F(Program, AButtonTheTechnicianHoldsIsReleasedWhenTheUserEndsTheSession) {
  const int agent = start_program();
  relay.send_text(agent, request("s-held").dump());
  ASSERT_TRUE(app->wait_for("agent://request"));
  ASSERT_TRUE(command("respond_request", {{"accepted", true}, {"sessionId", "s-held"}}).resolved);
  relay.send_text(agent, R"({"type":"input","session_id":"s-held","kind":"mouse","button":"left","action":"down",)"
                         R"("x":5,"y":5})");
  ASSERT_EQ(synthesized_once(has("press left")), std::vector<std::string>{"press left"});

  relay.leave_ends_unanswered(true);  // only the local end can let go
  ASSERT_TRUE(command("end_session").resolved);
  const auto ends = wait_sent(agent, "end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].data, end_message("s-held"));
  EXPECT_EQ(synthesized_once(has("release left")), (std::vector<std::string>{"press left", "release left"}));
}

// The program's end with a share live, a request waiting and a viewing session open: each link
// carries its session's end, then a Close; once the links have closed the relay has all of it.
TEST_F(Program, ItsEndTellsTheRelayOfEverySessionAndClosesEachLink) {
  ASSERT_TRUE(store_access_password("1234").ok());
  const int agent = start_program();
  relay.send_text(agent, request("s-shared", "1234").dump());
  ASSERT_EQ(wait_sent(agent, "auth_response").size(), 1u);
  relay.send_text(agent, request("s-waiting").dump());
  ASSERT_TRUE(app->wait_for("agent://request"));

  relay.leave_unknown_connects_unanswered(true);
  ASSERT_TRUE(command("connect_to", {{"target", "999999999"}, {"technician", "Ana"}, {"viewOnly", false}}).resolved);
  const auto connect = relay.wait_for([](const TestRelay::Record& r) { return testing::type_of(r) == "connect"; }, 10s);
  ASSERT_TRUE(connect);
  const int console = connect->connection;
  relay.send_text(console, R"({"type":"session_ready","session_id":"v-viewed","hostname":"pc","varnolt_id":"9"})");
  ASSERT_TRUE(app->wait_for("console://ready"));

  end_every_session(*state);
  ASSERT_TRUE(state->relay_links->wait_closed(Clock::now() + 20s)) << "a link stayed open";

  const auto log = relay.log();
  const auto in_order = [&](int connection) {
    std::vector<std::string> seen;
    for (const auto& r : log) {
      if (r.connection != connection || r.direction != TestRelay::Direction::In) continue;
      if (r.kind == TestRelay::Kind::Close) seen.push_back("Close");
      const std::string type = testing::type_of(r);
      if (type == "end" || type == "auth_response") seen.push_back(r.data);
    }
    return seen;
  };
  EXPECT_EQ(in_order(agent), (std::vector<std::string>{auth_response_message(true, "s-shared"), end_message("s-shared"),
                                                       auth_response_message(false, "s-waiting"), "Close"}));
  EXPECT_EQ(in_order(console), (std::vector<std::string>{end_message("v-viewed"), "Close"}));
  EXPECT_FALSE(state->sharing->get());
  EXPECT_FALSE(state->pending_request->get());
}

}  // namespace
}  // namespace varnolt
