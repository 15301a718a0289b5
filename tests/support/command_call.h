#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/app_handle.h"
#include "core/app_state.h"
#include "core/invocation.h"
#include "platform/desktop.h"

namespace varnolt::testing {

struct CommandAnswer {
  bool resolved = false;  // false: rejected
  nlohmann::json value;
};

// Starts one command as the dispatcher does (a bad argument rejects at once, otherwise its task
// runs on the app's runtime) and waits for its answer (a rejection with "no answer" after 5 s).
CommandAnswer call_command(boost::asio::awaitable<void> (*body)(Invocation), nlohmann::json args,
                           std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state);

// Hands one call to dispatch_command, as the shell does with every page command, and waits for
// its answer like call_command; "unknown command" when the dispatcher does not take the name.
CommandAnswer dispatch_call(const std::string& command, nlohmann::json args, std::shared_ptr<AppHandle> app,
                            std::shared_ptr<AppState> state, const Desktop& desktop);

}  // namespace varnolt::testing
