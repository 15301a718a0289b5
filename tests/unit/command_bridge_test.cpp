// The page's calls from the posted envelope to an answer: the token and origin check, the
// {cmd, args} shape, the shell commands' grant, and the hand-over of the program's own commands.
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "core/command_args.h"
#include "shell/command_bridge.h"

namespace varnolt::webview {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The bridge below is built with this token, so only envelopes carrying exactly this text pass the
// ownership check. It is 32 lowercase hex characters, the same form the last test expects from
// make_bridge_token.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
constexpr const char* kNotOwnPage = "commands may be called only by the program's own page";
constexpr const char* kBadShape = "a command call is an object {cmd, args} with the command's name in cmd";
// Expected after the refused command's name, which is why it starts with a space: a refused
// "plugin:event|emit" reads "plugin:event|emit not allowed on window main: ...".
constexpr const char* kGrant =
    " not allowed on window main: it is granted only plugin:event|listen, plugin:event|unlisten";

// An AppHandle that drops every emitted event; its runtime executor belongs to an io_context that
// no test in this file runs, so work posted there never executes.
class NullApp : public AppHandle {
 public:
  void emit(std::string_view, const json&) override {}
  boost::asio::any_io_executor runtime() override { return io_.get_executor(); }

 private:
  boost::asio::io_context io_;
};

// One answer as FakeReply records it. The defaulted == lets EXPECT_EQ compare whole answers and
// vectors of them, and operator<< below lets gtest print them when a comparison fails.
struct Answer {
  bool resolved;
  std::string value;  // the answer's JSON text, or the rejection's text
  bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Answer& a) {
  return out << (a.resolved ? "resolved " : "rejected ") << a.value;
}

// What happened to one call's reply.
struct ReplyLog {
  std::string command;  // the last set_command
  std::vector<Answer> answers;
  // Set by FakeReply's destructor, so a test can tell whether the bridge, or an Invocation it
  // handed out, still holds the reply.
  bool released = false;
};

// Writes into a shared ReplyLog instead of its own members, so the log outlives the reply and can
// show that the reply was released.
class FakeReply : public PageReply {
 public:
  explicit FakeReply(std::shared_ptr<ReplyLog> log) : log_(std::move(log)) {}
  ~FakeReply() override { log_->released = true; }
  void set_command(std::string command) override { log_->command = std::move(command); }
  void resolve(const ordered_json& value) override { log_->answers.push_back({true, value.dump()}); }
  void reject(const json& value) override {
    // A non-text rejection is kept as its JSON behind a "not a string: " prefix, so a test can
    // tell it from a text rejection: {"code":7} becomes `not a string: {"code":7}`.
    log_->answers.push_back({false, value.is_string() ? value.get<std::string>() : "not a string: " + value.dump()});
  }

 private:
  std::shared_ptr<ReplyLog> log_;
};

json envelope(json message) { return {{"token", kToken}, {"message", std::move(message)}}; }

class Bridge : public ::testing::Test {
 protected:
  // Posts one message and returns its reply's log.
  std::shared_ptr<ReplyLog> post(std::string_view envelope_json, bool own_top_document = true) {
    auto log = std::make_shared<ReplyLog>();
    // The bridge receives the only pointer to the FakeReply, and the test keeps just the log.
    // log->released therefore turns true exactly when the bridge and everything it handed out have
    // let the reply go.
    bridge_.receive(envelope_json, own_top_document, std::make_shared<FakeReply>(log));
    return log;
  }
  // Wraps the message in an envelope with the right token and posts it as the program's own top
  // document, so only the message itself is under test.
  std::shared_ptr<ReplyLog> call(json message) { return post(envelope(std::move(message)).dump()); }
  // The one answer of a call that was answered before receive returned.
  Answer answer_of(const std::shared_ptr<ReplyLog>& log) {
    // A call answered before receive returned should leave no copy of its reply behind.
    EXPECT_TRUE(log->released) << "the reply is still held";
    EXPECT_EQ(log->answers.size(), 1u);
    // Falls back to a placeholder so the caller's comparison fails with a readable value instead
    // of reading an empty vector.
    return log->answers.empty() ? Answer{false, "<no answer>"} : log->answers.front();
  }

  // Invocations kept by the "keep" command; each one held here keeps its call open and its reply
  // alive.
  std::vector<Invocation> handed_;
  // The program's own commands: "echo" answers its args, "keep" keeps the call, "throw"
  // throws, "invalid" throws the shell's invalid-arguments error; the rest are unknown.
  CommandHandler handler_ = [this](Invocation inv) {
    if (inv.command == "throw") throw std::runtime_error("a command that throws");
    if (inv.command == "invalid") throw InvalidArgs("invalid args `x` for command `invalid`: why");
    if (inv.command == "echo") {
      inv.resolve(inv.args);
      return true;
    }
    // Returning false tells the bridge that the name is not one of the program's commands; the
    // bridge then rejects with "command <name> not found", as the second test expects.
    if (inv.command != "keep") return false;
    handed_.push_back(std::move(inv));
    return true;
  };
  ListenerRegistry listeners_;
  std::shared_ptr<AppHandle> app_ = std::make_shared<NullApp>();
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  // bridge_ is declared last, so every member it is given is already constructed when it is built.
  CommandBridge bridge_{kToken, resolve_page_permissions(), listeners_, handler_, app_, state_};
};

TEST_F(Bridge, RefusesCallsInOrderOfOriginShapeArgumentsAndGrant) {
  struct Case {
    const char* what;
    std::string envelope;
    bool own_top_document;
    std::string rejection;
    // Left empty when the call is refused before its cmd was read, so the reply was never named.
    std::string named;  // the command the reply is named with, if it got that far
  };
  auto message = [](json m) { return envelope(std::move(m)).dump(); };
  const json echo = {{"cmd", "echo"}, {"args", json::object()}};
  // The order of the cases is the order of the checks. A wrong token or document wins even over a
  // bad shape; then the {cmd, args} shape; then args must be an object, checked even for unknown
  // or shell commands; then the grant for "plugin:" names; last, the granted command's own
  // argument check.
  const Case cases[] = {
      // Whose call it is, before anything else.
      {"no value", "", true, kNotOwnPage, ""},
      {"not JSON", "{token", true, kNotOwnPage, ""},
      {"a text", R"("just text")", true, kNotOwnPage, ""},
      {"no token", json{{"message", echo}}.dump(), true, kNotOwnPage, ""},
      {"another token", json{{"token", "ffff"}, {"message", echo}}.dump(), true, kNotOwnPage, ""},
      {"token not a text", json{{"token", 1}, {"message", echo}}.dump(), true, kNotOwnPage, ""},
      {"token null", json{{"token", nullptr}, {"message", echo}}.dump(), true, kNotOwnPage, ""},
      {"another document", message(echo), false, kNotOwnPage, ""},
      {"another token and a bad shape", json{{"token", "ffff"}, {"message", "x"}}.dump(), true, kNotOwnPage, ""},
      {"another document and a bad shape", message("x"), false, kNotOwnPage, ""},
      // Then the {cmd, args} shape.
      {"no message", json{{"token", kToken}}.dump(), true, kBadShape, ""},
      {"message a text", message("echo"), true, kBadShape, ""},
      {"message an array", message({"echo"}), true, kBadShape, ""},
      {"no cmd", message({{"args", json::object()}}), true, kBadShape, ""},
      {"cmd a number", message({{"cmd", 1}}), true, kBadShape, ""},
      {"cmd null", message({{"cmd", nullptr}}), true, kBadShape, ""},
      {"args an array", message({{"cmd", "echo"}, {"args", {1}}}), true,
       "invalid args for command `echo`: expected an object", "echo"},
      {"args a text", message({{"cmd", "echo"}, {"args", "a"}}), true,
       "invalid args for command `echo`: expected an object", "echo"},
      {"args false", message({{"cmd", "echo"}, {"args", false}}), true,
       "invalid args for command `echo`: expected an object", "echo"},
      {"args before an unknown command", message({{"cmd", "nope"}, {"args", 0}}), true,
       "invalid args for command `nope`: expected an object", "nope"},
      {"args before the grant", message({{"cmd", "plugin:window|title"}, {"args", {1}}}), true,
       "invalid args for command `plugin:window|title`: expected an object", "plugin:window|title"},
      // Then the shell commands' grant: only event listening.
      {"shell command outside the grant", message({{"cmd", "plugin:window|title"}}), true,
       std::string("plugin:window|title") + kGrant, "plugin:window|title"},
      {"event command outside the grant", message({{"cmd", "plugin:event|emit"}}), true,
       std::string("plugin:event|emit") + kGrant, "plugin:event|emit"},
      {"plugin the shell does not have", message({{"cmd", "plugin:fs|read_file"}, {"args", {{"path", "/etc/passwd"}}}}),
       true, std::string("plugin:fs|read_file") + kGrant, "plugin:fs|read_file"},
      {"granted, with bad arguments", message({{"cmd", "plugin:event|listen"}, {"args", {{"event", "ping"}}}}), true,
       "invalid args `target` for command `listen`: expected an object with a text `kind`", "plugin:event|listen"},
      {"granted unlisten, with bad arguments", message({{"cmd", "plugin:event|unlisten"}}), true,
       "invalid args `event` for command `unlisten`: command unlisten missing required key event",
       "plugin:event|unlisten"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto log = post(c.envelope, c.own_top_document);
    // Every refused case must give exactly one rejection and release its reply before receive
    // returns.
    EXPECT_EQ(answer_of(log), (Answer{false, c.rejection}));
    // Origin and shape failures leave the reply unnamed; every later failure names it with the raw
    // cmd text, including the "plugin:" prefix.
    EXPECT_EQ(log->command, c.named);
  }
  EXPECT_TRUE(handed_.empty()) << "a refused call reached the command handler";
}

TEST_F(Bridge, UnknownAndThrowingCommandsAreRejectedWithTheirTexts) {
  struct Case {
    const char* cmd;
    std::string rejection;
  };
  // Each case traces one handler path: returning false gives "not found", an exception gives its
  // what() text, and InvalidArgs gives its own message unchanged.
  const Case cases[] = {
      {"no_such_command", "command no_such_command not found"},
      {"throw", "a command that throws"},
      {"invalid", "invalid args `x` for command `invalid`: why"},
  };
  for (const Case& c : cases) {
    auto log = call({{"cmd", c.cmd}});
    EXPECT_EQ(answer_of(log), (Answer{false, c.rejection})) << c.cmd;
    EXPECT_EQ(log->command, c.cmd);
  }

  ListenerRegistry listeners;
  // With a null handler, a name that is not a shell command, here "echo", is rejected as not found
  // instead of being handed anywhere.
  CommandBridge without_handler(kToken, resolve_page_permissions(), listeners, nullptr, app_, state_);
  auto log = std::make_shared<ReplyLog>();
  without_handler.receive(envelope({{"cmd", "echo"}}).dump(), true, std::make_shared<FakeReply>(log));
  EXPECT_EQ(log->answers, (std::vector<Answer>{{false, "command echo not found"}}));
}

TEST_F(Bridge, HandsTheProgramsCommandsOverWithArgsAppAndState) {
  struct Case {
    const char* what;
    json message;
    json args;
  };
  // Missing or null args reach the handler as an empty object. Members beside cmd and args are
  // dropped, and the given args arrive unchanged, nulls and mixed arrays included.
  const Case cases[] = {
      {"args given",
       {{"cmd", "keep"}, {"args", {{"a", 1}, {"n", nullptr}, {"list", {1, "2"}}}}},
       {{"a", 1}, {"n", nullptr}, {"list", {1, "2"}}}},
      {"no args", {{"cmd", "keep"}}, json::object()},
      {"args null", {{"cmd", "keep"}, {"args", nullptr}}, json::object()},
      {"members beside cmd and args", {{"cmd", "keep"}, {"args", {{"b", 2}}}, {"other", 1}}, {{"b", 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    handed_.clear();
    auto log = call(c.message);
    ASSERT_EQ(handed_.size(), 1u);
    const Invocation& inv = handed_.front();
    EXPECT_EQ(inv.command, "keep");
    EXPECT_EQ(inv.args, c.args);
    // The Invocation carries the same app and state pointers the bridge was built with, not copies
    // of them.
    EXPECT_EQ(inv.app, app_);
    EXPECT_EQ(inv.state, state_);
    EXPECT_EQ(log->command, "keep") << "a reply dropped unanswered would not name its command";
    EXPECT_TRUE(log->answers.empty());
    EXPECT_FALSE(log->released) << "the reply went before the handler's copy of the call";
  }
}

TEST_F(Bridge, TheCallsAnswersReachTheReplyWhichLivesAsLongAsTheCall) {
  auto log = call({{"cmd", "keep"}});
  ASSERT_EQ(handed_.size(), 1u);
  // ordered_json keeps insertion order, so the expected text with "zeta" before "alpha" shows that
  // resolve passes the value on without re-sorting it.
  ordered_json answer;
  answer["zeta"] = 1;
  answer["alpha"] = 2;
  handed_.front().resolve(answer);
  handed_.front().reject(json{{"code", 7}});
  // Both the resolution and the later rejection reach the reply, in the order they were given.
  EXPECT_EQ(log->answers,
            (std::vector<Answer>{{true, R"({"zeta":1,"alpha":2})"}, {false, R"(not a string: {"code":7})"}}));
  EXPECT_FALSE(log->released);
  // Dropping the last copy of the Invocation is what releases the reply.
  handed_.clear();
  EXPECT_TRUE(log->released);

  // The non-ASCII text must come back as the same UTF-8 characters in the resolved JSON.
  EXPECT_EQ(answer_of(call({{"cmd", "echo"}, {"args", {{"s", "é"}}}})), (Answer{true, R"({"s":"é"})"}));
}

TEST_F(Bridge, ListenAndUnlistenWorkOnTheRegistryAndNeverReachTheHandler) {
  auto listen = [&](const char* event, int handler) {
    return answer_of(call({{"cmd", "plugin:event|listen"},
                           {"args", {{"event", event}, {"target", {{"kind", "Any"}}}, {"handler", handler}}}}));
  };
  // listen answers the new listener's id: the first registration gets 1 and the next gets 2.
  EXPECT_EQ(listen("test://ping", 4), (Answer{true, "1"}));
  EXPECT_EQ(listen("test://ping", 5), (Answer{true, "2"}));
  EXPECT_EQ(listeners_.scripts_for("test://ping", 0).size(), 2u);

  // Unlistening id 1 answers null and leaves only the listener for handler 5, whose script carries
  // id 2.
  EXPECT_EQ(answer_of(call({{"cmd", "plugin:event|unlisten"}, {"args", {{"event", "test://ping"}, {"eventId", 1}}}})),
            (Answer{true, "null"}));
  EXPECT_EQ(listeners_.scripts_for("test://ping", 0),
            (std::vector<std::string>{R"(window.__varnoltEvent(5, {"event":"test://ping","id":2,"payload":0});)"}));
  // Listening is served by the bridge and the registry alone; handed_ stays empty.
  EXPECT_TRUE(handed_.empty());
}

TEST(BridgeTexts, TokensAndTheUnansweredCallsText) {
  const std::string a = make_bridge_token(), b = make_bridge_token();
  for (const std::string& token : {a, b}) {
    // Each token must be 32 characters, all lowercase hex digits, and two calls must give
    // different tokens.
    EXPECT_EQ(token.size(), 32u);
    for (char c : token) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c)) && !std::isupper(c)) << token;
  }
  EXPECT_NE(a, b);
  EXPECT_EQ(no_answer_text("drop"), "command drop gave no answer");
}

}  // namespace
}  // namespace varnolt::webview
