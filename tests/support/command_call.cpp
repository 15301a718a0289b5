#include "support/command_call.h"

#include <chrono>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/command_args.h"

namespace varnolt::testing {

CommandAnswer call_command(boost::asio::awaitable<void> (*body)(Invocation), nlohmann::json args,
                           std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state) {
  auto answer = std::make_shared<std::promise<CommandAnswer>>();
  Invocation invocation;
  invocation.args = std::move(args);
  invocation.resolve = [answer](nlohmann::ordered_json v) {
    answer->set_value({true, nlohmann::json::parse(v.dump())});
  };
  invocation.reject = [answer](nlohmann::json v) { answer->set_value({false, std::move(v)}); };
  invocation.app = app;
  invocation.state = std::move(state);
  auto done = answer->get_future();
  auto reject = invocation.reject;
  try {
    boost::asio::co_spawn(app->runtime(), body(std::move(invocation)), boost::asio::detached);
  } catch (const InvalidArgs& e) {
    reject(e.what());  // a bad argument, found before the task exists
  }
  if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return {false, "no answer"};
  return done.get();
}

}  // namespace varnolt::testing
