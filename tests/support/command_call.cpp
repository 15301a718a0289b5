/*
 * Runs a command coroutine or a dispatched command against a test app and blocks until it answers.
 * Both paths build an Invocation whose resolve and reject fill one shared promise, then wait at
 * most 5 s on its future, so the test gets one CommandAnswer whichever thread answers.
 */
#include "support/command_call.h"

#include <chrono>
#include <future>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/dispatch_command.h"
#include "core/command_args.h"

namespace varnolt::testing {
namespace {

// An invocation whose answer lands in `answer`.
Invocation answering(std::shared_ptr<std::promise<CommandAnswer>> answer, nlohmann::json args,
                     std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state) {
  Invocation invocation;
  invocation.args = std::move(args);
  // Dumping the ordered_json and parsing it again gives plain json, whose objects keep their keys
  // sorted, not in insertion order.
  invocation.resolve = [answer](nlohmann::ordered_json v) {
    answer->set_value({true, nlohmann::json::parse(v.dump())});
  };
  invocation.reject = [answer](nlohmann::json v) { answer->set_value({false, std::move(v)}); };
  invocation.app = std::move(app);
  invocation.state = std::move(state);
  return invocation;
}

CommandAnswer wait_for_answer(std::future<CommandAnswer>& done) {
  // After a timeout the promise stays alive in the callbacks' shared pointers, so a late answer
  // goes into a future that nobody reads.
  if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return {false, "no answer"};
  return done.get();
}

}  // namespace

CommandAnswer call_command(boost::asio::awaitable<void> (*body)(Invocation), nlohmann::json args,
                           std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state) {
  auto answer = std::make_shared<std::promise<CommandAnswer>>();
  auto done = answer->get_future();
  auto runtime = app->runtime();
  Invocation invocation = answering(answer, std::move(args), std::move(app), std::move(state));
  // Copied before the invocation moves into the body, so an InvalidArgs thrown here can still be
  // rejected through the same promise.
  auto reject = invocation.reject;
  try {
    boost::asio::co_spawn(runtime, body(std::move(invocation)), boost::asio::detached);
  } catch (const InvalidArgs& e) {
    reject(e.what());  // a bad argument, found before the task exists
  }
  return wait_for_answer(done);
}

CommandAnswer dispatch_call(const std::string& command, nlohmann::json args, std::shared_ptr<AppHandle> app,
                            std::shared_ptr<AppState> state, const Desktop& desktop) {
  auto answer = std::make_shared<std::promise<CommandAnswer>>();
  auto done = answer->get_future();
  Invocation invocation = answering(answer, std::move(args), std::move(app), std::move(state));
  invocation.command = command;
  // A name the dispatcher does not take returns at once, without the 5 s wait.
  if (!dispatch_command(std::move(invocation), desktop)) return {false, "unknown command"};
  return wait_for_answer(done);
}

}  // namespace varnolt::testing
