/*
 * Tests dispatch_command, the handler of the program's own commands. Calls run on a FakeApp and a
 * real AppState, with a screenless desktop and scoped user folders, so the access file and
 * autostart entry land in a temporary place. Each Invocation's resolve and reject append to
 * answers_ under a mutex, because session commands answer from the runtime's threads. Unknown
 * names return false and get no answer. Access commands answer before dispatch_command returns,
 * and so do argument errors of session commands; valid session commands answer only once the app's
 * io_context runs their task.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "app/dispatch_command.h"
#include "support/fakes/screenless_desktop.h"
#include "support/scoped_user_dirs.h"

namespace varnolt {
namespace {

using nlohmann::json;
using testing::ScopedUserDirs;
using testing::write_file;

class FakeApp : public AppHandle {
 public:
  // Guarded by the mutex because session commands may emit from the runtime's threads while the
  // test reads events.
  void emit(std::string_view event, const json& payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(event, payload);
  }
  boost::asio::any_io_executor runtime() override { return io.get_executor(); }

  boost::asio::io_context io;
  std::mutex mutex;
  std::vector<std::pair<std::string, json>> events;
};

struct Answer {
  bool resolved;
  std::string value;  // the answer's JSON text, or the rejection's text
};

// A call whose argument `key` is missing or mistyped.
struct BadArgs {
  const char* command;
  json args;
  const char* key;
};

class Dispatcher : public ::testing::Test {
 protected:
  // Dispatches one call; the answers given so far are in answers_.
  bool call(const std::string& command, json args = json::object()) {
    Invocation inv;
    inv.command = command;
    inv.args = std::move(args);
    // ordered_json is dumped as it comes, so expected texts such as
    // {"hasPassword":...,"autostart":...} keep the command's key order.
    inv.resolve = [this](nlohmann::ordered_json v) { record({true, v.dump()}); };
    inv.reject = [this](json v) {
      record({false, v.is_string() ? v.get<std::string>() : "not a string: " + v.dump()});
    };
    inv.app = app_;
    inv.state = state_;
    // Returns whether the name was one of the dispatcher's commands.
    return dispatch_command(std::move(inv), testing::screenless_desktop());
  }
  // The one answer of a local command, given before dispatch_command returned.
  Answer local(const std::string& command, json args = json::object()) {
    const std::size_t before = answers().size();
    EXPECT_TRUE(call(command, std::move(args))) << command;
    auto all = answers();
    EXPECT_EQ(all.size(), before + 1) << command;
    // Falls back to a placeholder so a missing answer fails the caller's comparison readably.
    return all.size() > before ? all.back() : Answer{false, "<no answer>"};
  }
  std::vector<Answer> answers() {
    std::lock_guard lock(mutex_);
    return answers_;
  }
  void run_runtime_until_answered(std::size_t count) {
    // Runs the runtime in 20 ms slices, restarting it after each, until count answers exist or
    // five seconds have passed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (answers().size() < count && std::chrono::steady_clock::now() < deadline) {
      app_->io.run_for(std::chrono::milliseconds(20));
      app_->io.restart();
    }
  }
  std::filesystem::path access_json() const { return dirs_.varnolt_folder() / "access.json"; }
  std::filesystem::path entry() const { return dirs_.config_home() / "autostart" / "varnolt.desktop"; }

  ScopedUserDirs dirs_;
  std::shared_ptr<FakeApp> app_ = std::make_shared<FakeApp>();
  std::shared_ptr<AppState> state_ = [] {
    auto s = std::make_shared<AppState>();
    s->ws_base = "ws://127.0.0.1:1";
    return s;
  }();

 private:
  void record(Answer a) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(a));
  }
  std::mutex mutex_;
  std::vector<Answer> answers_;
};

TEST_F(Dispatcher, NamesAreMatchedWholeAndByteForByte) {
  for (const char* name : {"Access_status", "ACCESS_STATUS", "access_status ", " access_status", "access_statu",
                           "access_status\n", "Start_agent", "end_session ", "", "unknown"}) {
    EXPECT_FALSE(call(name)) << '"' << name << '"';
  }
  // Even with the runtime running, an unknown name must get no answer.
  app_->io.run_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(answers().empty()) << "an unknown name is left unanswered for the shell";
}

TEST_F(Dispatcher, LocalCommandsAnswerTheAccessStatusAtOnce) {
  EXPECT_EQ(local("access_status").value, R"({"hasPassword":false,"autostart":false})");

  // A password full of path and quote characters, with an extra key, must still leave access.json
  // as the only file in the folder.
  const Answer set = local("set_access_password", {{"password", "../../x\"/; rm"}, {"autostart", true}, {"extra", 1}});
  EXPECT_TRUE(set.resolved);
  EXPECT_EQ(set.value, R"({"hasPassword":true,"autostart":true})");
  EXPECT_TRUE(std::filesystem::exists(entry()));
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dirs_.varnolt_folder()))
    files.push_back(e.path().filename());
  EXPECT_EQ(files, std::vector<std::string>{"access.json"});

  // Setting autostart off twice, and clearing the password twice, give the same status each time.
  EXPECT_EQ(local("set_autostart", {{"enabled", false}}).value, R"({"hasPassword":true,"autostart":false})");
  EXPECT_EQ(local("set_autostart", {{"enabled", false}}).value, R"({"hasPassword":true,"autostart":false})");
  EXPECT_EQ(local("clear_access_password").value, R"({"hasPassword":false,"autostart":false})");
  EXPECT_EQ(local("clear_access_password").value, R"({"hasPassword":false,"autostart":false})");
  EXPECT_EQ(local("set_autostart", {{"enabled", true}}).value, R"({"hasPassword":false,"autostart":true})");
  EXPECT_EQ(local("access_status", {{"ignored", "x"}}).value, R"({"hasPassword":false,"autostart":true})");
  // Access commands emit no events.
  EXPECT_TRUE(app_->events.empty());
}

TEST_F(Dispatcher, BadArgumentsRejectBeforeAnythingIsWritten) {
  const BadArgs cases[] = {
      {"set_autostart", json::object(), "enabled"},
      {"set_autostart", {{"enabled", "true"}}, "enabled"},
      {"set_autostart", {{"enabled", nullptr}}, "enabled"},
      {"set_autostart", {{"Enabled", true}}, "enabled"},
      {"set_access_password", {{"autostart", true}}, "password"},
      {"set_access_password", {{"password", nullptr}, {"autostart", true}}, "password"},
      {"set_access_password", {{"password", 1234}, {"autostart", true}}, "password"},
      {"set_access_password", {{"password", "abcd"}}, "autostart"},
      {"set_access_password", {{"password", "abcd"}, {"autostart", "true"}}, "autostart"},
      {"set_access_password", {{"password", "abc"}, {"autostart", 1}}, "autostart"},
      {"set_access_password", json::array({"abcd", true}), "password"},
  };
  for (const auto& c : cases) {
    const Answer a = local(c.command, c.args);
    EXPECT_FALSE(a.resolved) << c.args.dump();
    // Each rejection names both the key and the command in backticks.
    EXPECT_NE(a.value.find(std::string("`") + c.key + "`"), std::string::npos) << a.value;
    EXPECT_NE(a.value.find(std::string("`") + c.command + "`"), std::string::npos) << a.value;
    EXPECT_FALSE(std::filesystem::exists(access_json())) << c.args.dump();
    EXPECT_FALSE(std::filesystem::exists(entry())) << c.args.dump();
  }
}

TEST_F(Dispatcher, LocalCommandRejectionTexts) {
  const Answer short_password = local("set_access_password", {{"password", "abc"}, {"autostart", true}});
  EXPECT_FALSE(short_password.resolved);
  EXPECT_EQ(short_password.value, "A senha deve ter pelo menos 4 caracteres.");
  EXPECT_FALSE(std::filesystem::exists(access_json()));
  EXPECT_FALSE(std::filesystem::exists(entry()));

  // The autostart entry cannot be written: the new password stays.
  write_file(dirs_.config_home() / "autostart", "a file where the folder should be");
  const Answer no_entry = local("set_access_password", {{"password", "    "}, {"autostart", true}});
  EXPECT_FALSE(no_entry.resolved);
  EXPECT_EQ(no_entry.value, "falha ao gravar inicialização no Windows");
  // The failure comes after the password was stored: the status shows a password but no autostart.
  EXPECT_EQ(local("access_status").value, R"({"hasPassword":true,"autostart":false})");

  const Answer enable = local("set_autostart", {{"enabled", true}});
  EXPECT_FALSE(enable.resolved);
  EXPECT_EQ(enable.value, "falha ao gravar inicialização no Windows");
  // Turning autostart off still succeeds while the entry cannot be written.
  EXPECT_TRUE(local("set_autostart", {{"enabled", false}}).resolved);
}

// Each command's answer and events tell its body from the others', with and without the state
// it acts on.
TEST_F(Dispatcher, SessionCommandsRunOnTheRuntimeAndAnswerOnce) {
  const json mouse = {{"kind", "mouse"}, {"x", 1.5}, {"y", nullptr}, {"button", "left"}};
  const json key = {{"kind", "key"}, {"key", "a"}, {"text", nullptr}, {"other", {1, 2}}};
  const struct {
    const char* command;
    json args;
    std::optional<std::string> session;
    std::optional<PendingRequest> pending;
    Answer answer;
    std::vector<std::string> events;
  } cases[] = {
      {"end_session", json::object(), std::nullopt, std::nullopt, {true, "null"}, {"session://ended"}},
      {"end_session", json::object(), "s1", std::nullopt, {true, "null"}, {"session://ended"}},
      {"respond_request",
       {{"accepted", false}, {"sessionId", "s1"}},
       std::nullopt,
       std::nullopt,
       {false, "Este pedido de acesso não está mais aguardando resposta."},
       {}},
      {"respond_request",
       {{"accepted", false}, {"sessionId", "s2"}},
       std::nullopt,
       PendingRequest{"s2", false, ""},
       {true, "null"},
       {}},
      {"respond_request",
       {{"accepted", true}, {"sessionId", "s3"}},
       std::nullopt,
       PendingRequest{"s3", false, ""},
       {true, "null"},
       {"agent://sharing"}},
      {"send_input", mouse, std::nullopt, std::nullopt, {false, "sem sessão"}, {}},
      {"send_input", key, std::nullopt, std::nullopt, {false, "sem sessão"}, {}},
      {"send_input", mouse, "s4", std::nullopt, {true, "null"}, {}},
  };
  std::size_t expected = 0;
  for (const auto& c : cases) {
    // The state each case acts on is set before the call, so each row stands alone.
    state_->console_session->set(c.session);
    state_->pending_request->set(c.pending);
    {
      std::lock_guard lock(app_->mutex);
      app_->events.clear();
    }
    ASSERT_TRUE(call(c.command, c.args)) << c.command;
    // No new answer yet: a valid session command only posts its task, and the answer comes when
    // the runtime runs it.
    EXPECT_EQ(answers().size(), expected) << c.command << " answered before the runtime ran it";
    run_runtime_until_answered(++expected);
    const auto all = answers();
    ASSERT_EQ(all.size(), expected) << c.command;
    EXPECT_EQ(all.back().resolved, c.answer.resolved) << c.command << " " << c.args.dump();
    EXPECT_EQ(all.back().value, c.answer.value) << c.command << " " << c.args.dump();
    std::vector<std::string> events;
    {
      std::lock_guard lock(app_->mutex);
      for (const auto& e : app_->events) events.push_back(e.first);
    }
    EXPECT_EQ(events, c.events) << c.command << " " << c.args.dump();
  }
  // The last case left the session at "s4" with no pending request; running the commands did not
  // change either.
  EXPECT_EQ(state_->console_session->get(), "s4");
  EXPECT_EQ(state_->pending_request->get(), std::nullopt);
}

TEST_F(Dispatcher, SendInputLeavesInTheOrderOfTheCallsWhileTheRuntimeRunsOnManyThreads) {
  auto [sender, receiver] = make_outgoing_queue();
  state_->console_sender->set(sender);
  state_->console_session->set("s-1");
  // The work guard keeps the four run() threads from returning while the queue is briefly empty.
  auto work = boost::asio::make_work_guard(app_->io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([this] { app_->io.run(); });
  constexpr int kCalls = 400;
  // Each call's x is its index, so the order of the queued messages shows the order of the calls.
  for (int i = 0; i < kCalls; ++i)
    call("send_input", {{"kind", "mouse"}, {"x", i}, {"y", 0}, {"action", i % 2 ? "up" : "down"}});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (answers().size() < kCalls && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Releasing the guard and stopping the io_context let the threads return so they can be joined.
  work.reset();
  app_->io.stop();
  for (auto& t : threads) t.join();

  EXPECT_EQ(answers().size(), std::size_t{kCalls});
  std::vector<int> order;
  while (auto message = receiver.try_pop())
    order.push_back(static_cast<int>(json::parse(message->data).at("x").get<double>()));
  std::vector<int> expected(kCalls);
  for (int i = 0; i < kCalls; ++i) expected[i] = i;
  // All 400 messages must come out as 0..399 even though four threads ran the tasks.
  EXPECT_EQ(order, expected);
}

TEST_F(Dispatcher, SessionCommandArgumentsAreCheckedBeforeTheTaskStarts) {
  const BadArgs cases[] = {
      {"connect_to", {{"technician", "t"}, {"viewOnly", false}}, "target"},
      {"connect_to", {{"target", "123"}, {"technician", "t"}}, "viewOnly"},
      {"connect_to", {{"target", "123"}, {"technician", "t"}, {"viewOnly", false}, {"password", 7}}, "password"},
      {"respond_request", {{"accepted", nullptr}, {"sessionId", "s1"}}, "accepted"},
      {"respond_request", {{"accepted", true}}, "sessionId"},
      {"send_input", {{"x", 1}}, "kind"},
      {"send_input", {{"kind", "mouse"}, {"x", "1"}}, "x"},
      {"send_input", {{"kind", "key"}, {"key", false}}, "key"},
  };
  for (const auto& c : cases) {
    // Argument errors of session commands are answered at once through local, like access
    // commands.
    const Answer a = local(c.command, c.args);
    EXPECT_FALSE(a.resolved) << c.command;
    EXPECT_NE(a.value.find(std::string("`") + c.key + "`"), std::string::npos) << a.value;
  }
  const std::size_t rejected = answers().size();
  // Running the runtime afterwards must add no answer and emit no event, so no task was posted for
  // a rejected call.
  app_->io.run_for(std::chrono::milliseconds(100));
  EXPECT_EQ(answers().size(), rejected) << "a task ran after its call was rejected";
  EXPECT_TRUE(app_->events.empty());
}

}  // namespace
}  // namespace varnolt
